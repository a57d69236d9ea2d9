// The connection's whole-file members: ExportTo, ConvertFile and Migrate.
// They work through the engine's export function over an attached schema and
// through the platform seam for every file operation, and touch nothing of
// the connection but its handle.
#include <NIMB/NIMBPlatform.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Ombrel.h"
#include "OmbrelDetail.h"

namespace Ombrel {

namespace {

namespace platform = NIMB::platform;

[[noreturn]] void Throw(int iCode, const std::string& strMsg) {
  throw CSQlite3Error(iCode, strMsg.c_str());
}

// The error for a failed call on `pDb` whose own result was `iResult`.
[[noreturn]] void ThrowFromDb(sqlite3* pDb, int iResult) {
  throw detail::ErrorFromDb(pDb, iResult);
}

using StmtPtr = std::unique_ptr<sqlite3_stmt, detail::SFinalizeStmt>;

StmtPtr Prepare(sqlite3* pDb, const std::string& strSql) {
  sqlite3_stmt* pStmt = nullptr;
  const int iResult = sqlite3_prepare_v2(pDb, strSql.c_str(), -1, &pStmt, nullptr);
  if (iResult != SQLITE_OK) ThrowFromDb(pDb, iResult);
  return StmtPtr(pStmt);
}

// Steps `pStmt` to its end; the first row's first column as text (empty when
// there is no row or it is NULL).
std::string StepAll(sqlite3* pDb, sqlite3_stmt* pStmt) {
  std::string strFirst;
  bool bFirst = true;
  int iResult;
  while ((iResult = sqlite3_step(pStmt)) == SQLITE_ROW) {
    if (bFirst) {
      const unsigned char* psz = sqlite3_column_text(pStmt, 0);
      if (psz != nullptr) strFirst = reinterpret_cast<const char*>(psz);
      bFirst = false;
    }
  }
  if (iResult != SQLITE_DONE) ThrowFromDb(pDb, iResult);
  return strFirst;
}

// Runs the one statement `strSql`; the first column of its first row.
std::string Query(sqlite3* pDb, const std::string& strSql) {
  StmtPtr stmt = Prepare(pDb, strSql);
  return StepAll(pDb, stmt.get());
}

// The first column of the first row as an integer (0 when there is none).
std::int64_t QueryInt(sqlite3* pDb, const std::string& strSql) {
  StmtPtr stmt = Prepare(pDb, strSql);
  std::int64_t iValue = 0;
  int iResult = sqlite3_step(stmt.get());
  if (iResult == SQLITE_ROW) {
    iValue = sqlite3_column_int64(stmt.get(), 0);
    StepAll(pDb, stmt.get());
  } else if (iResult != SQLITE_DONE) {
    ThrowFromDb(pDb, iResult);
  }
  return iValue;
}

// An identifier in double quotes, inner quotes doubled.
std::string QuoteName(const std::string& strName) {
  std::string str = "\"";
  for (char c : strName) {
    str += c;
    if (c == '"') str += '"';
  }
  return str + "\"";
}

// A schema name that nothing on `pDb` holds (the engine compares schema
// names without regard to case, as sqlite3_db_filename does).
std::string UnusedSchemaName(sqlite3* pDb, const char* pszBase) {
  std::string strName = pszBase;
  for (int i = 1; sqlite3_db_filename(pDb, strName.c_str()) != nullptr; ++i) {
    strName = std::string(pszBase) + "_" + std::to_string(i);
  }
  return strName;
}

// ATTACH DATABASE ?1 AS <name> [KEY ?2]: the path and the key travel as bound
// values. `pKey` null: no KEY clause (the engine then uses the main schema's
// key); else `nKey` bytes at `pKey`, zero bytes meaning a plain file. Returns
// the engine's result; the connection's error code and message stay as the
// failed attach left them.
int Attach(sqlite3* pDb, const std::string& strPath, const std::string& strName, const char* pKey,
           int nKey) {
  std::string strSql = "ATTACH DATABASE ?1 AS " + QuoteName(strName);
  if (pKey != nullptr) strSql += " KEY ?2";
  sqlite3_stmt* pStmt = nullptr;
  int iResult = sqlite3_prepare_v2(pDb, strSql.c_str(), -1, &pStmt, nullptr);
  if (iResult != SQLITE_OK) return iResult;
  StmtPtr stmt(pStmt);
  iResult =
      sqlite3_bind_text(pStmt, 1, strPath.data(), static_cast<int>(strPath.size()), SQLITE_STATIC);
  if (iResult == SQLITE_OK && pKey != nullptr) {
    // A zero-length text, not NULL: a NULL key would mean "the main schema's key".
    iResult = nKey > 0 ? sqlite3_bind_blob(pStmt, 2, pKey, nKey, SQLITE_STATIC)
                       : sqlite3_bind_text(pStmt, 2, "", 0, SQLITE_STATIC);
  }
  if (iResult != SQLITE_OK) return iResult;
  iResult = sqlite3_step(pStmt);
  return iResult == SQLITE_DONE ? SQLITE_OK : iResult;
}

// A database file with its journal, WAL and shared-memory files, named up
// front so that removing them allocates nothing.
class CDatabaseFiles {
 public:
  explicit CDatabaseFiles(const std::string& strPath)
      : m_astrNames{strPath, strPath + "-journal", strPath + "-wal", strPath + "-shm"} {}
  const std::string& Main() const noexcept { return m_astrNames[0]; }

  // Removes the side files, and the main one too with `bMain`; true when all
  // of them are gone.
  bool Remove(bool bMain) const noexcept {
    bool bOk = true;
    for (size_t i = bMain ? 0 : 1; i < m_astrNames.size(); ++i) {
      bOk = platform::RemoveFile(m_astrNames[i].c_str()) && bOk;
    }
    return bOk;
  }

 private:
  std::array<std::string, 4> m_astrNames;
};

// Undoes a started export on every road out of ExportTo but success. All it
// needs is prepared before, so that undoing allocates nothing of its own.
class CExportCleanup {
 public:
  CExportCleanup(sqlite3* pDb, const std::string& strName, const std::string& strPath)
      : m_pDb(pDb), m_strDetach("DETACH DATABASE " + QuoteName(strName)), m_files(strPath) {}
  CExportCleanup(const CExportCleanup&) = delete;
  CExportCleanup& operator=(const CExportCleanup&) = delete;
  ~CExportCleanup() {
    if (m_bDone) return;
    if (m_bInTransaction) sqlite3_exec(m_pDb, "ROLLBACK", nullptr, nullptr, nullptr);
    if (m_bAttached) sqlite3_exec(m_pDb, m_strDetach.c_str(), nullptr, nullptr, nullptr);
    if (m_bCreated) m_files.Remove(true);
  }
  const std::string& DetachSql() const noexcept { return m_strDetach; }
  void Created() noexcept { m_bCreated = true; }
  void Attached() noexcept { m_bAttached = true; }
  void Detached() noexcept { m_bAttached = false; }
  void InTransaction(bool b) noexcept { m_bInTransaction = b; }
  void Done() noexcept { m_bDone = true; }

 private:
  sqlite3* m_pDb;
  std::string m_strDetach;
  CDatabaseFiles m_files;
  bool m_bCreated = false;
  bool m_bAttached = false;
  bool m_bInTransaction = false;
  bool m_bDone = false;
};

// ConvertFile writes its copy, where the system allows, into a file without
// a name in the directory of the database (platform::CreateUnnamedFile): a
// copy that is not finished, or not yet moved over the database, then has no
// name to be found under, and the system frees it when the process dies. The
// engine reaches it through the path under /proc/self/fd that opens it.
class CUnnamedFile {
 public:
  explicit CUnnamedFile(const std::string& strBeside) noexcept
      : m_fd(platform::CreateUnnamedFile(strBeside.c_str(), m_szName, sizeof m_szName)) {}
  CUnnamedFile(const CUnnamedFile&) = delete;
  CUnnamedFile& operator=(const CUnnamedFile&) = delete;
  // Frees the file, unless it has been given a name.
  ~CUnnamedFile() { platform::CloseUnnamedFile(m_fd); }
  bool IsOpen() const noexcept { return m_fd >= 0; }
  // The path that opens the file (empty when !IsOpen()).
  const char* Path() const noexcept { return m_szName; }

 private:
  char m_szName[64] = {};
  int m_fd;
};

// ConvertFile's connections go through a file system of the library's own:
// the default one, except that it takes a path under /proc/self/fd as it
// stands. The default one resolves such a path to the name of the file it
// opens, which for an unnamed file is a name that does not exist: the engine
// would create a new, empty file under it. Registered at first use, not as
// the default. Null when the engine cannot start (out of memory).
constexpr char kDescriptorPaths[] = "/proc/self/fd/";
sqlite3_vfs g_convertFileSystem;
sqlite3_vfs* g_pDefaultFileSystem = nullptr;

int ConvertFullPathname(sqlite3_vfs* /*pVfs*/, const char* pszName, int nOut, char* pszOut) {
  if (std::strncmp(pszName, kDescriptorPaths, sizeof kDescriptorPaths - 1) != 0) {
    return g_pDefaultFileSystem->xFullPathname(g_pDefaultFileSystem, pszName, nOut, pszOut);
  }
  sqlite3_snprintf(nOut, pszOut, "%s", pszName);
  return SQLITE_OK;
}

const char* ConvertFileSystem() noexcept {
  static const char kName[] = "ombrel-convert";
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  if (g_pDefaultFileSystem == nullptr) {
    sqlite3_vfs* pDefault = sqlite3_vfs_find(nullptr);
    if (pDefault == nullptr) {
      // coverage: unreachable: only when the engine cannot start (out of memory)
      return nullptr;
    }
    g_pDefaultFileSystem = pDefault;
    g_convertFileSystem = *pDefault;
    g_convertFileSystem.zName = kName;
    g_convertFileSystem.pNext = nullptr;
    g_convertFileSystem.xFullPathname = ConvertFullPathname;
    // Registering allocates nothing once the engine has started.
    sqlite3_vfs_register(&g_convertFileSystem, 0);
  }
  return kName;
}

// The tables of the main schema that hold rows of their own (not virtual).
std::vector<std::string> Tables(sqlite3* pDb) {
  std::vector<std::string> vecTables;
  StmtPtr stmt =
      Prepare(pDb, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND rootpage > 0");
  int iResult;
  while ((iResult = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    const unsigned char* psz = sqlite3_column_text(stmt.get(), 0);
    vecTables.emplace_back(psz != nullptr ? reinterpret_cast<const char*>(psz) : "");
  }
  if (iResult != SQLITE_DONE) ThrowFromDb(pDb, iResult);
  return vecTables;
}

// The engine's export creates the copy's tables from their CREATE texts and
// copies sqlite_sequence only into a copy that has one, which only creating
// an AUTOINCREMENT table makes. A source whose AUTOINCREMENT tables were all
// dropped keeps its sqlite_sequence, and its copy would lack it: the copy
// gets one the same way (a table made and dropped at once) and its rows.
void CopySequenceTable(sqlite3* pDb, const std::string& strSchema) {
  // Whether schema `strIn` holds an object named `strName` (a name of ours,
  // without quotes).
  const auto has = [&](const std::string& strIn, const std::string& strName) {
    std::string strSql = "SELECT count(*) FROM ";
    strSql += strIn;
    strSql += ".sqlite_master WHERE name = '";
    strSql += strName;
    strSql += "'";
    return QueryInt(pDb, strSql) != 0;
  };
  if (!has("main", "sqlite_sequence") || has(strSchema, "sqlite_sequence")) return;
  std::string strMaker = "ombrel_sequence";
  for (int i = 1; has(strSchema, strMaker); ++i) {
    strMaker = "ombrel_sequence_" + std::to_string(i);
  }
  const std::string strTable = strSchema + "." + QuoteName(strMaker);
  Query(pDb, "CREATE TABLE " + strTable + "(id INTEGER PRIMARY KEY AUTOINCREMENT)");
  Query(pDb, "DROP TABLE " + strTable);
  Query(pDb, "INSERT INTO " + strSchema + ".sqlite_sequence SELECT * FROM main.sqlite_sequence");
}

// Throws when the attached `strSchema` does not hold exactly the objects of
// the main schema.
void CheckSchema(sqlite3* pDb, const std::string& strSchema) {
  const std::string strMain = "SELECT type, name, tbl_name, sql FROM main.sqlite_master";
  const std::string strCopy =
      "SELECT type, name, tbl_name, sql FROM " + strSchema + ".sqlite_master";
  if (QueryInt(pDb, "SELECT count(*) FROM (" + strMain + " EXCEPT " + strCopy + ")") != 0 ||
      QueryInt(pDb, "SELECT count(*) FROM (" + strCopy + " EXCEPT " + strMain + ")") != 0) {
    // coverage: unreachable: only an engine export that leaves objects out yet succeeds
    Throw(SQLITE_ERROR, "ExportTo: the copy's schema differs from the source's");
  }
}

// The engine's export can end early without reporting it (seen when it runs
// out of memory): the attached copy `strSchema` must hold the main schema's
// objects and as many rows in every table.
void CheckExport(sqlite3* pDb, const std::string& strSchema, bool bCountRows) {
  CheckSchema(pDb, strSchema);
  if (!bCountRows) return;
  const std::string strCountCopy = "SELECT count(*) FROM " + strSchema + ".";
  for (const std::string& strTable : Tables(pDb)) {
    const std::string strName = QuoteName(strTable);
    if (QueryInt(pDb, "SELECT count(*) FROM main." + strName) !=
        QueryInt(pDb, strCountCopy + strName)) {
      // coverage: unreachable: only an engine export that drops rows yet succeeds
      Throw(SQLITE_ERROR, "ExportTo: the engine's export left rows out of the copy");
    }
  }
}

// True when the file at `strPath` begins as a plain database file does.
bool HasPlainHeader(const std::string& strPath) {
  static const char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                   'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  char acHead[16] = {};
  std::ifstream in(strPath, std::ios::binary);
  return in.read(acHead, sizeof acHead) && std::memcmp(acHead, kHeader, sizeof kHeader) == 0;
}

// Checks the copy open on `copy` with its key (`strCopy` names it in
// messages) against the source on `pSource`: integrity_check answers ok,
// user_version and application_id match, and every table of the source has
// the same row count in it. With `bWal` the copy is then put into WAL mode.
// Closes `copy`. Throws SQLITE_CORRUPT for a mismatch.
void CheckCopy(sqlite3* pSource, CSQLite3Conn& copy, const std::string& strCopy, bool bWal) {
  sqlite3* pCopy = copy.GetConnectPtr();
  // integrity_check looks every row up in every index: a page cache of a few
  // MiB keeps it from decrypting the same index pages over and over (three
  // times faster on 100 MB), and bounds the memory whatever the file's size.
  Query(pCopy, "PRAGMA cache_size = -8192");
  const std::string strCheck = Query(pCopy, "PRAGMA integrity_check");
  if (strCheck != "ok") {
    Throw(SQLITE_CORRUPT,
          "ConvertFile: the copy fails integrity_check (" + strCheck + "): " + strCopy);
  }
  for (const char* pszPragma : {"PRAGMA user_version", "PRAGMA application_id"}) {
    if (QueryInt(pSource, pszPragma) != QueryInt(pCopy, pszPragma)) {
      Throw(SQLITE_CORRUPT, std::string("ConvertFile: the copy's ") + (pszPragma + 7) +
                                " differs from the source's: " + strCopy);
    }
  }
  for (const std::string& strTable : Tables(pSource)) {
    const std::string strCount = "SELECT count(*) FROM main." + QuoteName(strTable);
    const std::int64_t iCopyRows = QueryInt(pCopy, strCount);  // a missing table throws
    if (iCopyRows != QueryInt(pSource, strCount)) {
      std::string strMsg = "ConvertFile: a table's row count differs in the copy (" + strTable;
      strMsg += "): " + strCopy;
      Throw(SQLITE_CORRUPT, strMsg);
    }
  }
  // WAL mode is a mark in the file's header. In exclusive locking mode the
  // engine needs no shared memory for it, and with the journal off it writes
  // the header without a journal: the copy gets no side file (an unnamed copy
  // can have none), and the mark is set without opening a WAL file.
  if (bWal) {
    Query(pCopy, "PRAGMA locking_mode = EXCLUSIVE");
    Query(pCopy, "PRAGMA journal_mode = OFF");
    if (Query(pCopy, "PRAGMA journal_mode = WAL") != "wal") {
      // coverage: unreachable: only an engine that refuses WAL mode without an error
      Throw(SQLITE_ERROR, "ConvertFile: cannot put the copy into WAL mode: " + strCopy);
    }
  }
  if (!copy.Close()) Throw(SQLITE_BUSY, "ConvertFile: cannot close the copy: " + strCopy);
}

// Where ExportDatabase writes, and what it leaves to its caller.
enum class ETarget {
  kNewFile,         // ExportTo: a new file, its rows counted, it and its directory synced
  kConvertNamed,    // ConvertFile's copy as a new file: counts and syncs are the caller's
  kConvertUnnamed,  // ConvertFile's unnamed copy, there already: counts and syncs are the caller's
};

// ExportTo's work, with the key resolved: `strUseKey` empty for a plain copy.
void ExportDatabase(sqlite3* pDb, const std::string& strPath, bool bEncrypt,
                    const std::string& strUseKey, ETarget eTarget) {
  const std::string strName = UnusedSchemaName(pDb, "ombrel_export");
  CExportCleanup cleanup(pDb, strName, strPath);
  if (eTarget != ETarget::kConvertUnnamed) {
    switch (platform::CreateNewFile(strPath.c_str())) {
      case platform::ECreateResult::kCreated:
        cleanup.Created();
        break;
      case platform::ECreateResult::kExists:
        Throw(SQLITE_CANTOPEN, "ExportTo: the target exists, it is not overwritten: " + strPath);
      case platform::ECreateResult::kFailed:
        Throw(SQLITE_CANTOPEN, "ExportTo: cannot create the target: " + strPath);
    }
  }

  const int iResult =
      Attach(pDb, strPath, strName, strUseKey.data(), static_cast<int>(strUseKey.size()));
  if (iResult != SQLITE_OK) ThrowFromDb(pDb, iResult);
  cleanup.Attached();
  const std::string strSchema = QuoteName(strName);
  if (bEncrypt) {
    // Keying the new file sets its page size to the cipher's; the engine
    // ignores an allocation failure in that change and reports success, and
    // would then write pages larger than the cipher's buffer.
    const std::int64_t iPageSize = QueryInt(pDb, "PRAGMA " + strSchema + ".page_size");
    const std::int64_t iCipherPageSize = QueryInt(pDb, "PRAGMA " + strSchema + ".cipher_page_size");
    if (iPageSize != iCipherPageSize) {
      Throw(SQLITE_NOMEM, "out of memory: the key was applied in part (page size " +
                              std::to_string(iPageSize) + ", cipher page size " +
                              std::to_string(iCipherPageSize) + ")");
    }
  }
  // A failed copy is removed whole, so the new file needs no journal and no
  // sync of its own until the one at the end.
  Query(pDb, "PRAGMA " + strSchema + ".journal_mode = OFF");
  Query(pDb, "PRAGMA " + strSchema + ".synchronous = OFF");
  Query(pDb, "BEGIN");
  cleanup.InTransaction(true);
  {
    StmtPtr stmt = Prepare(pDb, "SELECT sqlcipher_export(?1)");
    const int iBind = sqlite3_bind_text(stmt.get(), 1, strName.c_str(), -1, SQLITE_STATIC);
    if (iBind != SQLITE_OK) ThrowFromDb(pDb, iBind);
    StepAll(pDb, stmt.get());
  }
  CopySequenceTable(pDb, strSchema);
  CheckExport(pDb, strSchema, eTarget == ETarget::kNewFile);
  // The engine's export leaves both header fields at 0.
  const std::int64_t iUserVersion = QueryInt(pDb, "PRAGMA main.user_version");
  const std::int64_t iApplicationId = QueryInt(pDb, "PRAGMA main.application_id");
  Query(pDb, "PRAGMA " + strSchema + ".user_version = " + std::to_string(iUserVersion));
  Query(pDb, "PRAGMA " + strSchema + ".application_id = " + std::to_string(iApplicationId));
  Query(pDb, "COMMIT");
  cleanup.InTransaction(false);
  Query(pDb, cleanup.DetachSql());
  cleanup.Detached();
  // Read back as the caller will: the engine can, short of memory, attach a
  // file under a key without keying it. The copy must be encrypted exactly
  // when asked, and its schema must read with the key.
  if (HasPlainHeader(strPath) == bEncrypt) {
    // coverage: unreachable: only an engine that keys the copy wrongly yet succeeds
    Throw(SQLITE_ERROR, bEncrypt ? "ExportTo: the engine wrote the copy unencrypted"
                                 : "ExportTo: the engine wrote the copy encrypted");
  }
  const int iReread =
      Attach(pDb, strPath, strName, strUseKey.data(), static_cast<int>(strUseKey.size()));
  if (iReread != SQLITE_OK) {
    Throw(iReread, "ExportTo: the written copy does not read back with its key: " + strPath);
  }
  cleanup.Attached();
  CheckSchema(pDb, strSchema);
  Query(pDb, cleanup.DetachSql());
  cleanup.Detached();
  if (eTarget == ETarget::kNewFile) {
    if (!platform::SyncFile(strPath.c_str())) {
      Throw(SQLITE_IOERR_FSYNC, "ExportTo: cannot sync the copy: " + strPath);
    }
    if (!platform::SyncParentDirectory(strPath.c_str())) {
      Throw(SQLITE_IOERR_DIR_FSYNC, "ExportTo: cannot sync the copy's directory: " + strPath);
    }
  }
  cleanup.Done();
}

}  // namespace

void CSQLite3Conn::ExportTo(const std::string& strPath, bool bEncrypt, const std::string& strKey) {
  sqlite3* pDb = GetConnectPtr();
  if (pDb == nullptr) Throw(SQLITE_MISUSE, "ExportTo: the connection is not open");
  if (sqlite3_get_autocommit(pDb) == 0) {
    Throw(SQLITE_ERROR, "ExportTo: a transaction is open on the connection");
  }
  // Keyed as Open() keys: the key given, else the default key; none when plain.
  static const std::string kNoKey;
  const std::string& strUseKey = !bEncrypt ? kNoKey : !strKey.empty() ? strKey : m_strPassword;
  if (bEncrypt && strUseKey.empty()) {
    Throw(SQLITE_ERROR, "ExportTo: no key to encrypt the copy with (the default key is empty)");
  }
  if (strUseKey.size() > static_cast<size_t>(INT_MAX) ||
      strPath.size() > static_cast<size_t>(INT_MAX)) {
    // coverage: unreachable: needs a key or a path over 2 GiB
    Throw(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG));
  }
  ExportDatabase(pDb, strPath, bEncrypt, strUseKey, ETarget::kNewFile);
}

void CSQLite3Conn::ConvertFile(const std::string& strPath, bool bEncryptFrom,
                               const std::string& strKeyFrom, bool bEncryptTo,
                               const std::string& strKeyTo) {
  // Keyed as Open() keys; refused before the file is touched.
  static const std::string kNoKey;
  const std::string& strUseKey = !bEncryptTo         ? kNoKey
                                 : !strKeyTo.empty() ? strKeyTo
                                                     : m_strPassword;
  if (bEncryptTo && strUseKey.empty()) {
    Throw(SQLITE_ERROR, "ConvertFile: no key to encrypt with (the default key is empty)");
  }
  if (!platform::PathExists(strPath.c_str())) {
    Throw(SQLITE_CANTOPEN, "ConvertFile: no database at " + strPath);
  }
  const char* pszFileSystem = ConvertFileSystem();
  if (pszFileSystem == nullptr) {
    // coverage: unreachable: only when the engine cannot start (out of memory)
    Throw(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
  }
  CSQLite3Conn source;
  source.OpenWith(strPath, bEncryptFrom, strKeyFrom, SQLITE_OPEN_READWRITE, pszFileSystem);
  sqlite3* pDb = source.GetConnectPtr();
  // Exclusive locking mode: the exclusive lock that BEGIN EXCLUSIVE takes is
  // held until the connection closes, after the rename. No other connection
  // reads or writes the old file meanwhile, so none can have a write under
  // way when it is replaced; one that opened it before writes afterwards
  // into the replaced file and fails (SQLITE_READONLY_DBMOVED). No shared
  // memory is used, so a WAL database's files are this connection's alone.
  Query(pDb, "PRAGMA locking_mode = EXCLUSIVE");
  Query(pDb, "BEGIN EXCLUSIVE");
  Query(pDb, "SELECT count(*) FROM sqlite_master");  // the key fits
  Query(pDb, "COMMIT");
  const bool bWal = Query(pDb, "PRAGMA journal_mode") == "wal";
  bool bOutOfWal = false;
  const CDatabaseFiles sibling(strPath + "-ombrel-convert");
  const std::string& strSibling = sibling.Main();
  try {
    // Under the lock no other conversion of this path runs: anything there is
    // left by a killed one.
    if (!sibling.Remove(true)) {
      Throw(SQLITE_CANTOPEN, "ConvertFile: cannot remove a leftover copy: " + strSibling);
    }
    // The copy gets the sibling's name only once it is checked and synced,
    // and loses it to the rename right after; where the system has no
    // unnamed files it is written under that name.
    const CUnnamedFile unnamed(strSibling);
    const std::string strCopy = unnamed.IsOpen() ? unnamed.Path() : strSibling;
    ExportDatabase(pDb, strCopy, bEncryptTo, strUseKey,
                   unnamed.IsOpen() ? ETarget::kConvertUnnamed : ETarget::kConvertNamed);
    {
      CSQLite3Conn copy;  // the key must open it
      copy.OpenWith(strCopy, bEncryptTo, strKeyTo, SQLITE_OPEN_READWRITE, pszFileSystem);
      CheckCopy(pDb, copy, strSibling, bWal);
    }
    if (!platform::SyncFile(strCopy.c_str())) {
      Throw(SQLITE_IOERR_FSYNC, "ConvertFile: cannot sync the copy: " + strSibling);
    }
    // A WAL database leaves WAL mode only now, just before the rename, so
    // that a kill during the copy leaves it as it was. A connection that
    // opened the old file and waits for the lock then reads it in rollback
    // mode, where the engine sees that the file was replaced before it
    // writes (SQLITE_READONLY_DBMOVED); in WAL mode it would write into a
    // WAL file that by its name belongs to the new database, and lose the
    // write. With a persistent journal the connection deletes no file by
    // name when it closes, after the rename: the WAL file and the journal of
    // the header's change are removed here, under the lock. The engine goes
    // on when it cannot delete the WAL file, and one left beside the new
    // database would be replayed into it at its first open.
    if (bWal) {
      if (Query(pDb, "PRAGMA journal_mode = PERSIST") != "persist") {
        // coverage: unreachable: only an engine that stays in WAL mode without an error
        Throw(SQLITE_BUSY, "ConvertFile: cannot take the WAL database out of WAL mode: " + strPath);
      }
      bOutOfWal = true;
      const CDatabaseFiles files(strPath);
      if (!files.Remove(false)) {
        Throw(SQLITE_IOERR_DELETE, "ConvertFile: cannot remove the side files of " + strPath);
      }
    }
    if (unnamed.IsOpen() && !platform::LinkUnnamedFile(unnamed.Path(), strSibling.c_str())) {
      Throw(SQLITE_IOERR, "ConvertFile: cannot give the copy its name: " + strSibling);
    }
    if (!platform::RenameReplace(strSibling.c_str(), strPath.c_str())) {
      Throw(SQLITE_IOERR, "ConvertFile: cannot rename the copy over " + strPath);
    }
  } catch (...) {
    sibling.Remove(true);
    if (bOutOfWal) sqlite3_exec(pDb, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    throw;
  }
  source.Close();
  if (!platform::SyncParentDirectory(strPath.c_str())) {
    Throw(SQLITE_IOERR_DIR_FSYNC,
          "ConvertFile: the file is converted, but syncing its directory failed: " + strPath);
  }
}

bool CSQLite3Conn::Migrate() {
  sqlite3* pDb = GetConnectPtr();
  if (pDb == nullptr) return false;
  const char* pszFile = sqlite3_db_filename(pDb, "main");
  const std::string strFile = pszFile != nullptr ? pszFile : "";
  // The check attaches the file without a KEY clause, which takes the main
  // schema's key; the engine keeps that key for it only when told before the
  // first read.
  sqlite3_exec(pDb, "PRAGMA cipher_store_pass = 1", nullptr, nullptr, nullptr);
  // Whether the file reads afresh at the engine's current defaults: attached
  // as a schema of its own (its own pager and cipher settings), whose attach
  // reads the schema. A failure leaves its code on the connection.
  auto readsAtDefaults = [&](int& iResult) {
    const std::string strName = UnusedSchemaName(pDb, "ombrel_check");
    iResult = Attach(pDb, strFile, strName, nullptr, 0);
    if (iResult != SQLITE_OK) return false;
    const std::string strSql = "DETACH DATABASE " + QuoteName(strName);
    iResult = sqlite3_exec(pDb, strSql.c_str(), nullptr, nullptr, nullptr);
    return iResult == SQLITE_OK;
  };
  int iResult = SQLITE_OK;
  if (readsAtDefaults(iResult)) return true;  // current already: nothing is written
  if ((iResult & 0xff) != SQLITE_NOTADB) return false;
  // The engine's pragma splices the path into SQL text of its own between
  // single quotes: a path with a quote cannot migrate (the pragma says 0
  // without migrating) and could run SQL of the path's making. It is not
  // called then; the failed read above is the answer.
  if (strFile.find('\'') != std::string::npos) return false;
  // The pragma's own answer is not trusted either: the connection keeps the
  // old settings, and only a fresh read tells.
  sqlite3_exec(pDb, "PRAGMA cipher_migrate", nullptr, nullptr, nullptr);
  return readsAtDefaults(iResult);
}

}  // namespace Ombrel
