package com.velko.rp1210.tests;

import com.velko.rp1210.VelkoRp1210Library;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.util.HashMap;
import java.util.Map;

/** The ten RP1210 natives of one family prefix ("px2", "tvx", ...), found by name. */
final class Family {
    private final VelkoRp1210Library lib;
    private final String prefix;
    private final Map<String, Method> natives = new HashMap<>();

    Family(VelkoRp1210Library lib, String prefix) {
        this.lib = lib;
        this.prefix = prefix;
        for (Method m : VelkoRp1210Library.class.getMethods()) {
            if (m.getName().startsWith(prefix + "_RP1210_")) {
                natives.put(m.getName().substring(prefix.length() + "_RP1210_".length()), m);
            }
        }
        if (natives.size() != 10) {
            throw new IllegalArgumentException(prefix + ": " + natives.size() + " natives instead of 10");
        }
    }

    String prefix() {
        return prefix;
    }

    private int call(String name, Object... args) {
        try {
            Object result = natives.get(name).invoke(lib, args);
            return result == null ? 0 : (Integer) result;
        } catch (IllegalAccessException | InvocationTargetException e) {
            throw new RuntimeException(prefix + "_RP1210_" + name, e);
        }
    }

    int connect(int device, String protocol) {
        return call("ClientConnect", 0, device, protocol, 0, 0, 0);
    }

    int disconnect(int client) {
        return call("ClientDisconnect", client);
    }

    int send(int client, byte[] message, int size) {
        return call("SendMessage", client, message, size, 0, 0);
    }

    int read(int client, byte[] buffer, int size) {
        return call("ReadMessage", client, buffer, size, 0);
    }

    int command(int command, int client, byte[] data, int size) {
        return call("SendCommand", command, client, data, size);
    }

    int ioctl(int client, int id, byte[] input, byte[] output) {
        return call("Ioctl", client, id, input, output);
    }

    int errorMsg(int code, byte[] text) {
        return call("GetErrorMsg", code, text);
    }

    int hardwareStatus(int client, byte[] status, int size) {
        return call("GetHardwareStatus", client, status, size, 0);
    }

    void readVersion(byte[] libraryMajor, byte[] libraryMinor, byte[] apiMajor, byte[] apiMinor) {
        call("ReadVersion", libraryMajor, libraryMinor, apiMajor, apiMinor);
    }

    int detailedVersion(int client, byte[] api, byte[] library, byte[] firmware) {
        return call("ReadDetailedVersion", client, api, library, firmware);
    }
}
