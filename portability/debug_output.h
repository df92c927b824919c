// OutputDebugString: a wide debug line on standard output.
#pragma once

// Writes text and a newline to standard output and flushes it. The text is
// converted to narrow text and written with narrow stdio: a stream used for
// both wide and narrow output loses one side's text, and the driver prints
// narrow text to the same stream. Null writes nothing.
void OutputDebugString(const wchar_t* text);
