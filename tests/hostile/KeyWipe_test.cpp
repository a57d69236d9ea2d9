// SetStaticKey overwrites the old default key's bytes, the whole capacity of
// its buffer, before it stores the new one. Nothing outside the object can
// see those bytes, so this test, alone in the suite, looks inside: it finds
// the private static string through its exported symbol.
#include <Ombrel/Ombrel.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

namespace {

const std::string* DefaultKeyString() {
  return static_cast<const std::string*>(
      ::dlsym(RTLD_DEFAULT, "_ZN6Ombrel12CSQLite3Conn13m_strPasswordB5cxx11E"));
}

TEST(KeyWipeTest, SetStaticKeyLeavesNoByteOfTheOldKey) {
  const std::string* pKey = DefaultKeyString();
  ASSERT_NE(pKey, nullptr) << ::dlerror();
  const std::string strLong(100, 'K');
  const struct {
    const char* pszName;
    std::string strOld;
    std::string strNew;
  } kCases[] = {
      {"long key, then empty", strLong, ""},
      {"long key, then a shorter one", strLong, "short"},
      {"short key, then empty", "tiny-key", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pszName);
    Ombrel::CSQLite3Conn::SetStaticKey(std::string(200, 'x'));  // a buffer of its own
    Ombrel::CSQLite3Conn::SetStaticKey("");
    Ombrel::CSQLite3Conn::SetStaticKey(c.strOld);
    // The buffer the old key lives in, and how far it reaches. The new key
    // is not longer than that, so the buffer stays the string's own.
    const char* pBuffer = pKey->data();
    const size_t nCapacity = pKey->capacity();
    ASSERT_GE(nCapacity, c.strOld.size());
    Ombrel::CSQLite3Conn::SetStaticKey(c.strNew);
    ASSERT_EQ(pKey->data(), pBuffer);
    size_t nLeft = 0;
    for (size_t i = c.strNew.size(); i < nCapacity; ++i) nLeft += pBuffer[i] != '\0' ? 1 : 0;
    EXPECT_EQ(nLeft, 0u) << "bytes of the old key remain in the buffer";
    EXPECT_EQ(std::string(pBuffer, c.strNew.size()), c.strNew);
    std::string strBack;
    Ombrel::CSQLite3Conn::GetStaticKey(strBack);
    EXPECT_EQ(strBack, c.strNew);
  }
  Ombrel::CSQLite3Conn::SetStaticKey("");
}

}  // namespace
