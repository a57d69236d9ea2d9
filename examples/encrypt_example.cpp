// Encrypting the database an application already has, in place; reading it
// with the key; a backup copy under another key; decrypting it again.
// Usage: ombrel_encrypt_example [directory]   (default: a new temporary directory)
#include <Ombrel/Ombrel.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void PrintNotes(const char* pszWhat, const std::string& strPath, bool bEncrypt,
                const std::string& strKey) {
  Ombrel::CSQLite3Conn conn;
  conn.Open(strPath, bEncrypt, strKey);
  Ombrel::CSQLite3Recordset rs;
  conn.Execute("PRAGMA user_version", rs);
  std::printf("%s, user_version %d:", pszWhat, rs.GetInt(0));
  conn.Execute("select text from note order by id", rs);
  for (; !rs.IsEOF(); rs.Next()) std::printf(" %s", rs.GetString(0).c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  char szTemp[] = "/tmp/ombrel-encrypt-XXXXXX";
  const char* pszDir = argc > 1 ? argv[1] : mkdtemp(szTemp);
  if (pszDir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string strPath = std::string(pszDir) + "/notes.db";
  const std::string strBackup = std::string(pszDir) + "/notes-backup.db";
  const std::string strKey = "correct horse battery staple";
  try {
    {
      // The plain database a released application already has.
      Ombrel::CSQLite3Conn conn;
      conn.Open(strPath, false, "");
      conn.Execute(
          "drop table if exists note;"
          "create table note(id integer primary key, text text);"
          "insert into note(text) values('milk'), ('eggs');"
          "PRAGMA user_version = 3;");
    }

    // Encrypt it in place: a crash during the call leaves the old file or the
    // new one, whole. No other connection may have it open meanwhile.
    Ombrel::CSQLite3Conn::ConvertFile(strPath, false, "", true, strKey);
    PrintNotes("encrypted", strPath, true, strKey);

    // A copy of the open database under another key (never over a file).
    std::remove(strBackup.c_str());
    {
      Ombrel::CSQLite3Conn conn;
      conn.Open(strPath, true, strKey);
      conn.ExportTo(strBackup, true, "another key");
    }
    PrintNotes("backup", strBackup, true, "another key");

    // And decrypt it again.
    Ombrel::CSQLite3Conn::ConvertFile(strPath, true, strKey, false, "");
    PrintNotes("decrypted", strPath, false, "");
  } catch (const Ombrel::CSQlite3Error& e) {
    std::fprintf(stderr, "database error %d: %s\n", e.ErrCode(), e.ErrMsg());
    return 1;
  }
  return 0;
}
