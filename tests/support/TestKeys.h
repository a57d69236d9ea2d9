// Keys and bytes the tests share. Header-only and free of GoogleTest, so that
// the fuzz targets use the same values.
#ifndef OMBREL_TESTS_SUPPORT_TESTKEYS_H
#define OMBREL_TESTS_SUPPORT_TESTKEYS_H

namespace ombrel_test {

// Raw 256-bit keys (x' followed by 64 hex digits and '): the engine uses them
// as they stand, without the slow passphrase derivation. Two different ones,
// so that a test can open a file with the wrong key.
inline constexpr char kRawKeyA[] =
    "x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'";
inline constexpr char kRawKeyB[] =
    "x'ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100'";

// The first 16 bytes of a plain database file, NUL included.
inline constexpr char kPlainHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                          'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

}  // namespace ombrel_test

#endif  // OMBREL_TESTS_SUPPORT_TESTKEYS_H
