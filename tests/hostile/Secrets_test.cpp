// Secrets: the key never appears in a debug line, in an exception message or
// in a file the engine writes (the database, its rollback journal, its
// write-ahead log), and neither do the rows of a keyed database. The files
// are scanned while a transaction is open and after it ends, in the journal
// modes DELETE and PERSIST and in WAL mode, for a passphrase and a raw key.
// A plain database run through the same steps shows that the scan finds rows
// where they are in the clear. (Temporary files and memory are not scanned.)
#include <Ombrel/Ombrel.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using ombrel_test::ReadFileBytes;

const char kPassphrase[] = "Ombrel secret passphrase 7c1e-horse-battery";
const char kMarker[] = "MARKER-ROW-";

std::string RawKey() { return ombrel_test::kRawKeyA; }
// The 64 hex digits of the raw key.
const std::string kRawKeyHex = RawKey().substr(2, 64);

std::string Lower(std::string str) {
  for (auto& c : str) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return str;
}

std::string Upper(std::string str) {
  for (auto& c : str) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return str;
}

std::string HexToBytes(const std::string& strHex) {
  std::string strOut;
  for (size_t i = 0; i + 1 < strHex.size(); i += 2) {
    strOut += static_cast<char>(std::stoi(strHex.substr(i, 2), nullptr, 16));
  }
  return strOut;
}

// Every form in which a key could leak.
std::vector<std::string> KeyForms(const std::string& strKey) {
  if (strKey == kPassphrase) return {strKey};
  return {strKey, Lower(kRawKeyHex), Upper(kRawKeyHex), HexToBytes(kRawKeyHex)};
}

// Names of the files under `strPath` that hold any of `vecNeedles`.
std::vector<std::string> FilesHolding(const std::string& strPath,
                                      const std::vector<std::string>& vecNeedles) {
  std::vector<std::string> vecFound;
  for (const char* pszSuffix : {"", "-journal", "-wal"}) {
    const std::string strBytes = ReadFileBytes(strPath + pszSuffix);
    for (const auto& strNeedle : vecNeedles) {
      if (strBytes.find(strNeedle) != std::string::npos) {
        vecFound.push_back(std::string("file") + pszSuffix + " holds " +
                           testing::PrintToString(strNeedle));
      }
    }
  }
  return vecFound;
}

std::uintmax_t SizeOf(const std::string& strPath) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(strPath, ec);
  return ec ? 0 : n;
}

class SecretsTest : public ombrel_test::TempDirTest {
 protected:
  // Runs `strSql`, keeping the message of an error it throws.
  void TryExecute(Ombrel::CSQLite3Conn& conn, const std::string& strSql) {
    try {
      conn.Execute(strSql);
    } catch (const Ombrel::CSQlite3Error& e) {
      m_vecMessages.emplace_back(e.ErrMsg());
      m_vecMessages.emplace_back(e.what());
    }
  }

  std::vector<std::string> m_vecMessages;
};

const char* const kModes[] = {"delete", "persist", "wal"};

// The steps every case runs: rows committed, then a transaction that rewrites
// them and adds more (with a tiny cache, so that pages go to the files while
// it is open), errors on the way, then the commit. `fnCheck` is called with a
// label at each point where the files are to be scanned.
void RunSteps(Ombrel::CSQLite3Conn& conn, const std::string& strPath, const char* pszMode,
              const std::function<void(const std::string&)>& fnTry,
              const std::function<void(const std::string&)>& fnCheck) {
  const std::string strSideFile = strPath + (std::string(pszMode) == "wal" ? "-wal" : "-journal");
  ASSERT_TRUE(conn.Execute(std::string("pragma cache_size=2; pragma journal_mode=") + pszMode +
                           "; pragma wal_autocheckpoint=0;"
                           "create table t(id integer primary key, v text);"
                           "with recursive c(i) as (select 1 union all select i + 1 from c"
                           " where i < 200) insert into t(v) select '" +
                           kMarker + "old-' || i || '-' || hex(randomblob(60)) from c"));
  fnCheck("after the first commit");

  ASSERT_TRUE(conn.Begin());
  ASSERT_TRUE(conn.Execute(
      std::string("update t set v = v || '-changed';"
                  "with recursive c(i) as (select 1 union all select i + 1 from c where i < 200)"
                  " insert into t(v) select '") +
      kMarker + "new-' || i || '-' || hex(randomblob(60)) from c"));
  ASSERT_GT(SizeOf(strSideFile), 4096u) << "nothing written beside the database";
  fnCheck("while a transaction is open");
  fnTry("insert into no_such_table values(1)");
  fnTry("insert into t(id) values(1)");
  ASSERT_TRUE(conn.Commit());
  fnCheck("after the transaction");
}

TEST_F(SecretsTest, KeyedFilesHoldNeitherKeyNorRows) {
  ombrel_test::DebugCapture capture;
  for (const std::string& strKey : {std::string(kPassphrase), RawKey()}) {
    for (const char* pszMode : kModes) {
      SCOPED_TRACE(std::string(pszMode) + (strKey == kPassphrase ? ", passphrase" : ", raw key"));
      const std::string strPath =
          Path(std::string(pszMode) + std::to_string(strKey.size()) + ".db");
      std::vector<std::string> vecNeedles = KeyForms(strKey);
      vecNeedles.push_back(kMarker);
      auto fnCheck = [&](const std::string& strWhen) {
        EXPECT_EQ(FilesHolding(strPath, vecNeedles), std::vector<std::string>()) << strWhen;
      };
      Ombrel::CSQLite3Conn conn;
      conn.Open(strPath, true, strKey);
      RunSteps(
          conn, strPath, pszMode, [&](const std::string& s) { TryExecute(conn, s); }, fnCheck);

      // A second connection with a wrong key is refused while the first is
      // still open.
      Ombrel::CSQLite3Conn wrong;
      wrong.Open(strPath, true, ombrel_test::kRawKeyB);
      TryExecute(wrong, "select count(*) from t");
      EXPECT_TRUE(
          ombrel_test::LastErrorIs(wrong, SQLITE_NOTADB, "file is encrypted or is not a database"));
      EXPECT_TRUE(wrong.Close());

      EXPECT_TRUE(conn.Close());
      fnCheck("after closing");
    }
  }

  // An open that fails before the file is read.
  try {
    Ombrel::CSQLite3Conn conn;
    conn.Open(Path("no/such/dir.db"), true, kPassphrase);
    ADD_FAILURE() << "opened a file in a directory that does not exist";
  } catch (const Ombrel::CSQlite3Error& e) {
    m_vecMessages.emplace_back(e.ErrMsg());
  }

  ASSERT_GE(m_vecMessages.size(), 12u);
  ASSERT_FALSE(capture.Lines().empty());
  for (const std::string& strKey : {std::string(kPassphrase), RawKey()}) {
    for (const auto& strForm : KeyForms(strKey)) {
      for (const auto& strMessage : m_vecMessages) {
        EXPECT_EQ(strMessage.find(strForm), std::string::npos) << strMessage;
      }
      for (const auto& strLine : capture.Lines()) {
        EXPECT_EQ(strLine.find(strForm), std::string::npos) << strLine;
      }
    }
  }
}

// The same steps on a plain database: the scan does find the rows, in the
// file beside the database while the transaction is open.
TEST_F(SecretsTest, PlainFilesShowTheScanFindsRows) {
  for (const char* pszMode : kModes) {
    SCOPED_TRACE(pszMode);
    const std::string strPath = Path(std::string(pszMode) + ".db");
    const std::string strSideFile = strPath + (std::string(pszMode) == "wal" ? "-wal" : "-journal");
    Ombrel::CSQLite3Conn conn;
    conn.Open(strPath, false, "");
    bool bSeenBeside = false;
    RunSteps(
        conn, strPath, pszMode, [&](const std::string& s) { TryExecute(conn, s); },
        [&](const std::string& strWhen) {
          EXPECT_FALSE(FilesHolding(strPath, {kMarker}).empty()) << strWhen;
          if (ReadFileBytes(strSideFile).find(kMarker) != std::string::npos) bSeenBeside = true;
        });
    EXPECT_TRUE(bSeenBeside);
    EXPECT_TRUE(conn.Close());
  }
}

}  // namespace
