package com.velko.rp1210.tests;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/** Counts failed checks and prints each. */
final class Checks {
    private int failures;

    void expect(boolean ok, String what) {
        if (!ok) {
            failures++;
            System.out.println("FAIL: " + what);
        }
    }

    void expect(long expected, long actual, String what) {
        expect(expected == actual, what + ": expected " + expected + ", got " + actual);
    }

    void expect(String expected, String actual, String what) {
        expect(expected.equals(actual), what + ": expected \"" + expected + "\", got \"" + actual + "\"");
    }

    int failures() {
        return failures;
    }

    /** An array of length bytes, all 0x55, so that untouched bytes show. */
    static byte[] filled(int length) {
        byte[] a = new byte[length];
        Arrays.fill(a, (byte) 0x55);
        return a;
    }

    /** True when bytes from..to-1 of a all equal value. */
    static boolean all(byte[] a, int from, int to, int value) {
        for (int i = from; i < to; i++) {
            if (a[i] != (byte) value) return false;
        }
        return true;
    }

    /** The text before the first NUL (or the whole array). */
    static String text(byte[] a) {
        int end = 0;
        while (end < a.length && a[end] != 0) end++;
        return new String(a, 0, end, StandardCharsets.ISO_8859_1);
    }

    static int littleEndian(byte[] a, int offset) {
        return (a[offset] & 0xFF) | (a[offset + 1] & 0xFF) << 8 | (a[offset + 2] & 0xFF) << 16
                | (a[offset + 3] & 0xFF) << 24;
    }
}
