// The Bluetooth link's debug file: "bt_debug.dat" in the data directory,
// created empty (an existing one is truncated) when the data directory is
// set, kept open and closed by the first Close of any Bluetooth link.
// Nothing is written to it.
#pragma once

namespace velko_bt {

// dir ends in "/" (the setters add it). Prints "opened %s\n" or "Failed to
// open %s\n" with the path. A directory that leaves no room for the file
// name is refused (and logged).
void BtDev_SetDataPath(const char* dir);
// Closes the file when it is open.
void CloseBtDebugFile();
// Whether the data path was set.
bool BtDataPathSet();

}  // namespace velko_bt
