// Ombrel: an object interface to encrypted SQLite database files.
//
// Five classes, all in the namespace Ombrel:
//   - CSQLite3Conn         one connection to one database file, its key, SQL
//                          execution and transactions;
//   - CSQLite3Statement    one compiled statement with bound parameters, run
//                          again and again without compiling it anew;
//   - CSQLite3Transaction  a scoped transaction that rolls back unless it is
//                          committed;
//   - CSQLite3Recordset    a forward cursor (with restart) over one query, with
//                          typed, index- or name-addressed column access;
//   - CSQlite3Error        the exception for every failure the database engine
//                          reports.
//
// Failures travel by three roads:
//   - a false result (or -1 from GetFieldIndex) when an object is not open or
//     not attached, or when an argument is null;
//   - CSQlite3Error, with the engine's (extended) result code and message, for
//     failures while opening, keying, executing or compiling;
//   - std::out_of_range ("CSQLite3Recordset, iIndex out of range") and
//     std::invalid_argument ("Invalid filed name") for column addresses that do
//     not exist; the same two types, with messages that name the index or the
//     name, for statement parameters that do not exist.
// Close(), Detach(), Finalize() and the destructors never throw.
//
// This header includes the engine's <sqlite3.h>, so code that prepares and
// binds its own statements through CSQLite3Conn::GetConnectPtr() needs nothing
// else.
#ifndef OMBREL_OMBREL_H
#define OMBREL_OMBREL_H

#include <sqlite3.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "OmbrelExport.h"

namespace Ombrel {

class CSQLite3Recordset;
class CSQLite3Statement;

/// \cond INTERNAL
namespace detail {
// The statement handle's deleter: finalizes. Used inside the library only.
struct SFinalizeStmt {
  void operator()(sqlite3_stmt* pStmt) const noexcept;
};
}  // namespace detail
/// \endcond

/// The exception thrown for every failure the database engine reports.
///
/// Ownership: the object holds its message text in an immutable buffer that
/// its copies share; it holds no handle of the engine.
///
/// A plain value: copy, assign, throw and catch it freely; copying and
/// assigning never throw, so an error never terminates the program while it
/// propagates. Building one from a code and a text writes exactly one line
/// through NIMB_OutputDebug:
/// " ======= sqlite error, code[<code>], message[<text>] ======= ".
/// Copies, assignments and destruction write nothing.
///
/// Threads: an object is used by whoever holds it; the debug line is written
/// on the thread that constructs the error. Copies on different threads may
/// be used and destroyed at once (the shared text is never written).
class OMBREL_EXPORT CSQlite3Error : public std::exception {
 public:
  /// Stores `iErrCode` and a copy of `pszErrMsg` up to its first NUL byte (a
  /// null pointer counts as empty text), then writes the debug line.
  /// @throw std::bad_alloc when the copy runs out of memory; no line is
  ///        written then.
  CSQlite3Error(int iErrCode, const char* pszErrMsg);

  /// Copies the code and shares the text; writes no debug line. Never throws.
  CSQlite3Error(const CSQlite3Error& other) noexcept;

  /// Copies the code and shares the text of `other`; self-assignment changes
  /// nothing. Writes no debug line. Invalidates pointers from ErrMsg()/what()
  /// taken from this object before, unless another copy still holds that
  /// text. Never throws.
  CSQlite3Error& operator=(const CSQlite3Error& other) noexcept;

  /// Releases this object's share of the text. Never throws.
  ~CSQlite3Error() override;

  /// The stored code: the engine's result code, an extended result code for
  /// any failure on an opened connection. Never 0 for an error the library
  /// throws. Never throws.
  int ErrCode() const noexcept { return m_iErrCode; }

  /// The stored message, NUL-terminated. Valid while this object lives and is
  /// not assigned to. Never throws.
  const char* ErrMsg() const noexcept { return m_pErrMsg.get(); }

  /// The same pointer as ErrMsg(), valid as long. Never throws.
  const char* what() const noexcept override;

 private:
  int m_iErrCode;
  // Never null. Its element pointer lies where 1.0's std::string kept its
  // character pointer (libstdc++), so binaries built against the 1.0 header,
  // whose inline ErrMsg() reads that word, keep working.
  std::shared_ptr<const char[]> m_pErrMsg;
};

/// One connection to one database file.
///
/// Ownership: the object owns its connection handle and releases it in
/// Close(), in the destructor, in a further Open() and in move assignment.
/// Closing always runs "commit" first, so a transaction left open by Begin()
/// is committed, not rolled back. For a transaction that an exception must
/// roll back, use CSQLite3Transaction. The object is movable, not copyable; a
/// moved-from connection is closed.
///
/// A transaction whose commit fails at closing (SQLITE_BUSY while another
/// connection reads the file in rollback-journal mode, an I/O error, ...):
///   - Close() returns false and keeps the connection open, the transaction
///     intact, with the commit's code in GetLastErrorCode(): retry Close(), or
///     call Rollback(). (When the engine itself rolled the transaction back on
///     the failure, Close() still returns false once, and a further Close()
///     closes.)
///   - The destructor, Open() and move assignment cannot report: they try the
///     commit once more, waiting up to one second for the locks (the engine's
///     busy timeout), then roll the transaction back and write one debug line
///     with the commit's code and message (never the key).
/// Commit explicitly (CSQLite3Transaction), or call Close() and check its
/// result, wherever losing the transaction matters.
///
/// Statements: every recordset attached to this connection and every
/// statement prepared through GetConnectPtr() must be finalized before
/// Close(); while one is alive Close() returns false and the connection stays
/// open. The destructor, Open() and move assignment hand such a handle to the
/// engine to be freed once its last statement is finalized.
///
/// Threads: one object is used by one thread at a time; the library takes no
/// lock. The process-wide default key (SetStaticKey) has no guard: set it
/// before other threads open connections.
class OMBREL_EXPORT CSQLite3Conn {
 public:
  /// A closed connection. Never throws.
  CSQLite3Conn() noexcept = default;

  /// Commits and closes an open connection; a commit that fails is tried once
  /// more, then rolled back with one debug line (see the class comment). An
  /// open transaction is committed, also while an exception unwinds: a
  /// CSQLite3Transaction destroyed before the connection rolls it back
  /// instead. Never throws.
  ~CSQLite3Conn();

  /// Not copyable: exactly one object owns a connection handle.
  CSQLite3Conn(const CSQLite3Conn&) = delete;
  /// Not copyable: exactly one object owns a connection handle.
  CSQLite3Conn& operator=(const CSQLite3Conn&) = delete;

  /// Takes over `other`'s handle; `other` is closed afterwards.
  CSQLite3Conn(CSQLite3Conn&& other) noexcept;

  /// Commits and closes this connection if open (as Open() does, a failed
  /// commit as in the destructor), then takes over `other`'s handle; `other`
  /// is closed afterwards. Self-move does nothing.
  CSQLite3Conn& operator=(CSQLite3Conn&& other) noexcept;

  /// Opens `strDbPath` for reading and writing, creating it when missing. An
  /// open connection is committed and closed first (a failed commit as in the
  /// destructor). The path is passed to the engine unchanged (as UTF-8).
  ///
  /// With `bEncrypt` true the key is applied with sqlite3_key: `strKey` when
  /// it is not empty, else the default key (SetStaticKey), even when that is
  /// empty. With `bEncrypt` false no key is looked at or applied. Whether the
  /// key fits the file shows at the first statement that reads it: a wrong
  /// key or a missing key makes it throw with code 26 (SQLITE_NOTADB).
  /// For a file that is new or empty, Open checks after keying that the
  /// engine's page size equals the cipher's (two pragmas, no file read).
  /// Afterwards extended result codes are on for this connection.
  ///
  /// Keys: Open reads `strKey` and the default key in place and keeps no copy;
  /// wiping a key held in the caller's strings is the caller's task.
  ///
  /// @throw CSQlite3Error with the engine's code and message when the open or
  ///        the key call fails; the object is closed then. The engine refuses
  ///        an empty key: `bEncrypt` true with an empty `strKey` and no
  ///        default key set throws SQLITE_ERROR (1).
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when keying a new or empty
  ///        file was applied only in part (the engine ran out of memory and
  ///        did not say so); the object is closed and nothing was written.
  void Open(const std::string& strDbPath, bool bEncrypt, const std::string& strKey);

  /// Runs "commit", then closes. Returns true when the object is closed
  /// afterwards (also when it was never open), every transaction committed.
  /// Returns false, the object staying open, when the commit of an open
  /// transaction fails (see the class comment; GetLastErrorCode gives the
  /// commit's code), or when the engine refuses because statements are still
  /// alive (recordsets and CSQLite3Statement objects included). When no
  /// transaction is open, the failure of "commit" is ignored. An open
  /// transaction is committed; to roll back what an exception interrupted, run
  /// the work inside a CSQLite3Transaction. Never throws.
  bool Close() noexcept;

  /// True while a handle is held. Never throws.
  bool IsOpen() const noexcept { return m_pDb != nullptr; }

  /// The connection handle, null when closed; valid until the object is
  /// closed, re-opened, moved from or destroyed. For preparing, binding,
  /// resetting and finalizing statements of the caller's own, and for engine
  /// settings such as sqlite3_busy_timeout. Never throws.
  sqlite3* GetConnectPtr() noexcept { return m_pDb.get(); }

  /// False when closed (both outputs unchanged). Else true, with the
  /// connection's current (extended) code and message, as the engine reports
  /// them for the last call on this connection. Never throws other than
  /// std::bad_alloc while copying the message.
  bool GetLastErrorCode(int& iErrCode, std::string& strErrMsg) const;

  /// Sets the process-wide default key used by Open() with `bEncrypt` true and
  /// an empty `strKey`. Affects only connections opened afterwards. The old
  /// key's bytes, its buffer's whole capacity, are overwritten with zeros
  /// first (a write the compiler keeps); the default key is wiped the same way
  /// when the library is unloaded. Not synchronised. Never throws other than
  /// std::bad_alloc.
  static void SetStaticKey(const std::string& strKey);

  /// Copies the default key into `strKey` (empty until SetStaticKey is
  /// called). Never throws other than std::bad_alloc.
  static void GetStaticKey(std::string& strKey);

  /// Runs every statement of `strSql` in order, discarding rows; stops at the
  /// first failure. Returns false when closed (nothing runs), true when every
  /// statement ran; an empty text is true. Statements before a failing one
  /// stay applied.
  /// @throw CSQlite3Error with the failing statement's extended code and
  ///        message. The connection stays open.
  /// @throw CSQlite3Error with SQLITE_MISUSE (21) when `strSql` holds a NUL
  ///        byte; nothing runs then.
  bool Execute(const std::string& strSql);

  /// Steps `pStmt` once. Returns false when `pStmt` is null, true when the
  /// step finished the statement (SQLITE_DONE). The statement is neither reset
  /// nor finalized: it stays the caller's. Requires: `pStmt` is null or a live
  /// (not finalized) statement whose connection is open; it need not belong
  /// to this object, which may even be closed.
  /// @throw CSQlite3Error for any other step result, a row included, with the
  ///        code and message of the statement's own connection.
  bool Execute(sqlite3_stmt* pStmt);

  /// Compiles the first statement of `strSql` and attaches it to `rs`, which
  /// then stands on the first row (or at the end). Returns false when closed
  /// (`rs` untouched), else true. A text holding no statement (empty, blanks,
  /// a comment) leaves `rs` as it was and returns true. The connection must
  /// stay open until `rs` is detached or destroyed.
  /// @throw CSQlite3Error with the engine's code and message when the compile
  ///        fails; `rs` is untouched then.
  /// @throw CSQlite3Error with SQLITE_MISUSE (21) when `strSql` holds a NUL
  ///        byte; nothing is compiled, `rs` is untouched.
  /// @throw std::bad_alloc when copying the column names runs out of memory.
  bool Execute(const std::string& strSql, CSQLite3Recordset& rs);

  /// Runs "begin immediate;", which takes the database's write lock at once.
  /// True on success; false when closed or when it fails (a transaction
  /// already open, SQLITE_BUSY from another connection: see
  /// GetLastErrorCode). Never throws.
  bool Begin() const noexcept;

  /// Runs "commit". True on success; false when closed or when no transaction
  /// is open. Never throws.
  bool Commit() const noexcept;

  /// Runs "rollback". True on success; false when closed or when no
  /// transaction is open. Never throws.
  bool Rollback() const noexcept;

  ///@{
  /// Copying, encrypting, decrypting and upgrading whole database files.
  ///
  /// Two defects of the engine that these members cannot detect:
  ///   - a trace callback set on the handle through GetConnectPtr()
  ///     (sqlite3_trace, sqlite3_trace_v2) makes the engine's export call a
  ///     null function and crash: clear it before ExportTo();
  ///   - a key's trailing NUL bytes do not count: "key\0" opens like "key",
  ///     here as in Open(). NUL bytes inside a key do count.

  /// Writes a complete copy of this open database to a new file at
  /// `strPath`: every table, index, view and trigger, every row, and the
  /// user_version and application_id. The copy is keyed exactly as
  /// Open(strPath, bEncrypt, strKey) would key it (`strKey`, or the default
  /// key when `strKey` is empty; no key when `bEncrypt` is false), so Open()
  /// with the same three arguments opens it. The source may be plain or
  /// encrypted: this one call encrypts, decrypts or changes the key into a
  /// new file. The copy is taken in one read transaction (a consistent
  /// snapshot) and synced to stable storage before the call returns. It is
  /// in rollback-journal mode whatever the source's journal mode (ConvertFile()
  /// keeps the mode).
  ///
  /// The path and the key are bound as parameters, never put into SQL text:
  /// any bytes work, and the key appears in no debug line and no message.
  /// The copy is attached for the call's length under a schema name that no
  /// schema attached by the caller holds; afterwards nothing stays attached.
  ///
  /// Requires: the connection is open and no transaction is open.
  /// @throw CSQlite3Error with SQLITE_MISUSE when the connection is closed,
  ///        SQLITE_ERROR when a transaction is open or when `bEncrypt` is true
  ///        and both `strKey` and the default key are empty (Open() fails
  ///        then too), SQLITE_CANTOPEN, its message naming the path, when
  ///        anything exists at `strPath` (even an empty file: it is left
  ///        untouched, never overwritten) or the file cannot be created;
  ///        SQLITE_NOMEM when the engine applied the key to the new file in
  ///        part; and with the engine's code and message for any failure of
  ///        the copy. The engine's export function reports every failure of
  ///        the statements it runs (I/O errors, a full disk, memory) as
  ///        SQLITE_ERROR with that failure's own message; a copy it ended
  ///        early without saying so, or wrote under another key, is caught by
  ///        the checks here and reported as SQLITE_ERROR too.
  ///        On every failure the partial target and its journal are removed,
  ///        the source is unchanged and nothing stays attached.
  void ExportTo(const std::string& strPath, bool bEncrypt, const std::string& strKey);

  /// Converts the database file at `strPath` in place: plain to encrypted,
  /// encrypted to plain, or one key to another. The two pairs of arguments
  /// key the file as Open() does, before and after.
  ///
  /// Opening the file with the first pair recovers a hot journal. The call
  /// then holds a lock on the file until the replacement is in place, so no
  /// other connection's write can be lost: a writer commits before the copy
  /// is taken, or gets SQLITE_BUSY (or, once the file is replaced, a failure
  /// of its own: SQLITE_NOTADB with the old key, SQLITE_READONLY_DBMOVED on a
  /// connection still open on the old file). A WAL database stays in WAL
  /// mode until the copy is checked and synced, and is then checkpointed and
  /// switched to a rollback journal just before the rename, so that a
  /// connection waiting for the lock cannot write into a WAL file that would
  /// belong to the new database (a kill in that instant leaves the old
  /// database whole, in rollback mode); the result is in WAL mode again. The
  /// copy is written (as ExportTo() writes) into a file without a name in
  /// the same directory, checked (it opens with the new key, integrity_check
  /// answers ok, every table has the source's row count, user_version and
  /// application_id match), synced, given the sibling's
  /// name "<strPath>-ombrel-convert" and at once renamed over the original;
  /// then the directory is synced. The result keeps the source's journal
  /// mode, user_version and application_id.
  ///
  /// Crash safety: a kill at any moment leaves at `strPath` either the old
  /// database whole under the old key or the new one whole under the new
  /// key. A copy killed before its rename has no name and vanishes with the
  /// process, so no partial copy, and no plain copy of encrypted data, is
  /// left behind. Only a kill in the instant between the two system calls
  /// that name the copy and rename it leaves the sibling, whole and under the
  /// new key; the next ConvertFile() of the same path removes it, and it
  /// never blocks that call or Open(). Where the system offers no unnamed
  /// files (systems other than Linux, file systems without O_TMPFILE, no
  /// /proc), the copy is written under the sibling's name instead, and a
  /// killed call can leave a partial copy there until the next ConvertFile():
  /// remove files named "*-ombrel-convert*" when a conversion did not finish.
  /// On every failure the call reports, the sibling is removed.
  ///
  /// The one rule an in-place replacement needs: no other connection, in any
  /// process, may hold the file open across the call. Such a connection keeps
  /// reading the old, replaced file. A connection open on a WAL database makes
  /// the call fail with SQLITE_BUSY before anything changes.
  ///
  /// @throw CSQlite3Error with SQLITE_CANTOPEN when nothing exists at
  ///        `strPath`; SQLITE_NOTADB (26) when the first key does not fit,
  ///        and the file is untouched then; SQLITE_BUSY when another
  ///        connection holds a lock; SQLITE_CORRUPT when the check of the copy
  ///        fails; an SQLITE_IOERR code when a sync, the naming of the copy or
  ///        the rename fails; and
  ///        as ExportTo() does. Unless the directory sync failed (the message
  ///        says so), `strPath` holds the old database after a throw.
  static void ConvertFile(const std::string& strPath, bool bEncryptFrom,
                          const std::string& strKeyFrom, bool bEncryptTo,
                          const std::string& strKeyTo);

  /// Upgrades a file written by an older major version of the cipher to the
  /// engine's current format, in place (PRAGMA cipher_migrate). Call it right
  /// after Open() with the file's key, before anything reads the file.
  ///
  /// A path holding a single quote is never handed to the engine's pragma,
  /// which splices the path into SQL text of its own: a file of an older
  /// format there is not migrated (false). A file that is current already
  /// gives true wherever it is, and so does a plain file on a connection
  /// opened without a key (it reads at the current defaults).
  ///
  /// Returns true when the file is in the current format afterwards (migrated,
  /// or current already): it then opens with the plain three-argument Open()
  /// and the same key, without pragmas. Returns false when the connection is
  /// closed, or when the engine cannot migrate the file, with the engine's
  /// code in GetLastErrorCode(); the file is then byte-for-byte unchanged.
  /// The result is decided by reading the file afresh at the engine's
  /// current defaults, not by the pragma's answer, which says success
  /// without migrating when the path holds a quote. The connection itself may
  /// still read the file by its old settings afterwards: reopen it.
  /// Never throws other than std::bad_alloc.
  bool Migrate();
  ///@}

  /// As the three-argument Open(), with the engine's open flags
  /// (sqlite3_open_v2) in place of "read-write, create":
  ///   - SQLITE_OPEN_READONLY: every write fails with SQLITE_READONLY (8);
  ///   - SQLITE_OPEN_READWRITE without SQLITE_OPEN_CREATE: a missing file is
  ///     not created, and the open throws with SQLITE_CANTOPEN (14);
  ///   - SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE: the three-argument form.
  /// The engine's other flags (SQLITE_OPEN_URI, SQLITE_OPEN_NOMUTEX...) pass
  /// through. Keying, extended result codes and the closing of an open
  /// connection first are as in the three-argument form.
  /// @throw CSQlite3Error with the engine's code and message when the open or
  ///        the key call fails (SQLITE_MISUSE, 21, for flags that name neither
  ///        read-only nor read-write); the object is closed then.
  void Open(const std::string& strDbPath, bool bEncrypt, const std::string& strKey, int iFlags);

  /// The rowid of the last row inserted on this connection
  /// (sqlite3_last_insert_rowid); 0 when closed or when none was. Never
  /// throws.
  std::int64_t GetLastInsertRowId() const noexcept;

  /// The number of rows that the last INSERT, UPDATE or DELETE completed on
  /// this connection changed, triggers' changes not counted (sqlite3_changes);
  /// 0 when closed. Other statements leave it as it was. Never throws.
  int GetChanges() const noexcept;

  /// Lets a statement that meets another connection's lock retry for up to
  /// `iMilliseconds` before it fails with SQLITE_BUSY (0 or less: fail at
  /// once, the default). True when set; false when closed. Never throws.
  bool SetBusyTimeout(int iMilliseconds) noexcept;

  /// Re-encrypts the open, keyed database with `strNewKey` (sqlite3_rekey):
  /// afterwards the file opens with the new key and gives SQLITE_NOTADB (26)
  /// with the old one. Run it outside a transaction. Success is reported only
  /// after a connection of its own (read-only, its own page cache) has read
  /// the file with the new key: the engine's rekey can lose a failed
  /// allocation or write and report success with the file under the old key;
  /// such a rekey is run once more. The check derives the key once more (a
  /// passphrase costs its key derivation).
  /// @throw CSQlite3Error with SQLITE_MISUSE (21) when the connection is
  ///        closed or was opened without a key (the engine would leave such a
  ///        file as it is and report success); with the engine's code and
  ///        message when the rekey fails (an empty `strNewKey`: SQLITE_ERROR,
  ///        the engine refuses it); with SQLITE_ERROR (1) when the file
  ///        still does not open with the new key after the second rekey; and
  ///        with the check's code when the check cannot read the file. After a
  ///        throw the file opens whole with the old key or with the new one:
  ///        reopen and try the keys (IsKeyValid()).
  void Rekey(const std::string& strNewKey);

  /// Reads the schema to tell whether the applied key (or no key) opens the
  /// file. True when it does; false when closed, or when the read fails:
  /// GetLastErrorCode() then gives SQLITE_NOTADB (26) for a wrong or missing
  /// key, or the engine's code for another failure (SQLITE_BUSY while another
  /// connection holds an exclusive lock). Never throws.
  bool IsKeyValid() noexcept;

 private:
  // The handle's deleter: commits (its failure ignored) and closes, handing
  // a handle whose statements are still alive to sqlite3_close_v2.
  struct SCloser {
    void operator()(sqlite3* pDb) const noexcept;
  };

  bool RunFixed(const char* pszSql) const noexcept;
  void Release() noexcept;
  [[noreturn]] void ThrowOpenFailure(int iResult);
  void CheckNewFileKeyed();
  void OpenWith(const std::string& strDbPath, bool bEncrypt, const std::string& strKey, int iFlags,
                const char* pszFileSystem = nullptr);

  std::unique_ptr<sqlite3, SCloser> m_pDb;
  static std::string m_strPassword;
};

/// A forward cursor, with restart, over the rows of one compiled statement.
///
/// Ownership: the recordset owns its statement and finalizes it in Detach(),
/// in a further Attach(), in move assignment and in the destructor. It keeps
/// the connection handle only as a marker and does not keep the connection
/// alive: the connection must stay open while the recordset is attached. The
/// object is movable, not copyable; a moved-from recordset is detached.
///
/// A recordset filled by CSQLite3Statement::Query() borrows the statement
/// instead of owning it. The borrow never dangles:
///   - Detach(), the destructor and a further Attach() or Query() end it
///     without finalizing the statement;
///   - destroying, moving from, re-preparing or finalizing the statement
///     first detaches the recordset;
///   - moving the recordset moves the borrow with it.
/// Binding, ClearBindings() or Execute() on the statement end the walk: the
/// statement is reset and the recordset stands at the end until the next
/// Query().
///
/// Navigation (Attach, First, Next) never throws: any step result other than
/// a row ends the rows. GetStepResult() tells a walk that reached its last row
/// (SQLITE_DONE, 101) from one that an error ended (the error's code); the
/// connection's GetLastErrorCode() gives the message.
///
/// Columns: the count and names are read at Attach() and read again after the
/// first step of First(), and after any step at which the column count
/// changed, since the engine recompiles a statement after a schema change
/// (another connection dropping and recreating a table, say).
///
/// Out of memory: converting a value (a number read as text, say) can run out
/// of memory; the engine then gives a null pointer or a zero length and
/// destroys the value for this row. The accessor then throws CSQlite3Error
/// with SQLITE_NOMEM (7) and the engine's message, as does every later read
/// of that value in the same row (IsNull and GetFieldType included); none
/// returns a value for it. The connection's last error is cleared after such
/// a throw (the exception carries it), so that a later NULL of the row is not
/// taken for a failure. NULL values, empty texts and empty blobs read as
/// usual.
///
/// Column addressing, for every accessor:
///   - an index must satisfy 0 <= iIndex < GetFieldCount(), else
///     std::out_of_range("CSQLite3Recordset, iIndex out of range");
///   - a name is matched exactly (case-sensitive, as strcmp) against the
///     query's result column names, the lowest index winning; an alias given
///     with AS is the name. No match, an empty name or a detached recordset
///     throws std::invalid_argument("Invalid filed name").
/// Reading while IsEOF() is true is not refused: it yields the engine's NULL
/// value.
///
/// Date and time: stored texts are local time, converted by the platform's
/// local-time rules (TZ and the system zone file) as mktime with tm_isdst -1
/// converts them. A local time that occurs once gives exactly mktime's
/// instant. One that occurs twice (when clocks go back) or not at all (when
/// they go forward) gives an instant mktime gives for it: which one depends
/// on mktime's earlier calls, in the library and in the application, so a
/// plain sequence of mktime calls is not reproduced. To save most mktime
/// calls, each thread keeps a cache of local days with the single UTC offset
/// each keeps all day (tested with localtime at five instants of the day:
/// it assumes that a zone keeps every offset for at least 6 hours, as every
/// zone of the tz database does); days with a change of offset and unusual
/// field values go to mktime. No clock is read; the same input gives the same
/// result on every run. A change of TZ (setenv and tzset) takes effect at the
/// latest at the next Attach() or First() on the thread that reads the values
/// (they call tzset()); so does a zone file replaced under the same TZ once
/// the C library has read it again and the zone's names or standard offset
/// changed.
///
/// Lifetime of results: every accessor returns a value or a std::string of
/// its own, valid independently of the recordset; only GetBlob() returns a
/// pointer into the engine's memory, with the shorter life stated there.
///
/// Threads: one object is used by one thread at a time, on the thread
/// discipline of its connection: a recordset and its connection are not used
/// from two threads at once.
class OMBREL_EXPORT CSQLite3Recordset {
 public:
  /// A detached recordset. Never throws.
  CSQLite3Recordset() noexcept;

  /// Finalizes an attached statement. Never throws.
  ~CSQLite3Recordset();

  /// Not copyable: exactly one object owns a statement.
  CSQLite3Recordset(const CSQLite3Recordset&) = delete;
  /// Not copyable: exactly one object owns a statement.
  CSQLite3Recordset& operator=(const CSQLite3Recordset&) = delete;

  /// Takes over `other`'s statement and position; `other` is detached.
  CSQLite3Recordset(CSQLite3Recordset&& other) noexcept;

  /// Finalizes this recordset's statement, then takes over `other`'s;
  /// `other` is detached. Self-move does nothing.
  CSQLite3Recordset& operator=(CSQLite3Recordset&& other) noexcept;

  /// Takes ownership of `pStmt` (prepared on `pDb`) and steps to its first
  /// row. Returns false when either argument is null, and then nothing
  /// changes (the earlier statement and position are kept). Else finalizes
  /// any earlier statement, reads the column count and names, steps once and
  /// returns true; IsEOF() tells whether a first row exists.
  /// Requires: `pStmt` is live and owned by nobody else (the caller must not
  /// finalize it afterwards); `pDb` stays open until the recordset is
  /// detached.
  /// @throw std::bad_alloc when copying the column names runs out of memory;
  ///        the recordset then owns `pStmt` with no current row.
  bool Attach(sqlite3* pDb, sqlite3_stmt* pStmt);

  /// Finalizes and forgets the statement; afterwards IsAttach() is false,
  /// IsEOF() true and GetFieldCount() 0. Does nothing when detached. Never
  /// throws.
  void Detach() noexcept;

  /// True while a statement is attached. Never throws.
  bool IsAttach() const noexcept { return m_pDb != nullptr && m_pStmt != nullptr; }

  /// True when there is no current row (also when detached). Never throws.
  bool IsEOF() const noexcept { return m_bEOF; }

  /// The number of result columns of the statement as last compiled (see
  /// Columns in the class comment); 0 when detached.
  int GetFieldCount() const noexcept { return m_iFieldCount; }

  /// Runs the statement again from its start and stands on its first row, and
  /// reads the column count and names again. False when detached or when
  /// there is no row; after false, GetStepResult() is SQLITE_DONE (101) for
  /// no row and the failure's code for a failed step. Never throws.
  bool First() noexcept;

  /// Moves to the next row. False when detached or when no further row
  /// exists; IsEOF() is then true. After false, GetStepResult() is
  /// SQLITE_DONE (101) when the last row was passed and the failure's code
  /// when a step failed. Never throws.
  bool Next() noexcept;

  /// False when detached (`vecFieldNames` untouched). Else true with
  /// `vecFieldNames` resized to GetFieldCount() and holding the column names.
  /// @throw std::bad_alloc while copying names.
  bool GetFieldNames(std::vector<std::string>& vecFieldNames) const;

  /// A copy of the name of column `iIndex` (empty when the engine has none).
  /// @throw std::out_of_range by the index rule; std::bad_alloc.
  std::string GetFieldName(int iIndex) const;

  /// The lowest index of the column named exactly `strFieldName`; -1 when
  /// detached, when the name is empty or when no column has that name. Never
  /// throws.
  int GetFieldIndex(const std::string& strFieldName) const noexcept;

  /// The storage class of the current row's value in column `iIndex`:
  /// SQLITE_INTEGER (1), SQLITE_FLOAT (2), SQLITE_TEXT (3), SQLITE_BLOB (4) or
  /// SQLITE_NULL (5).
  /// @throw std::out_of_range by the index rule.
  /// @throw CSQlite3Error (SQLITE_NOMEM) when running out of memory destroyed
  ///        the value (see Out of memory).
  int GetFieldType(int iIndex) const;

  /// As GetFieldType(int) for the column named `strFieldName`.
  /// @throw std::invalid_argument by the name rule.
  int GetFieldType(const std::string& strFieldName) const;

  ///@{
  /// True when the current row's value is NULL (SQLITE_NULL); also at the
  /// end, where every value reads as NULL.
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error (SQLITE_NOMEM) when running out of memory destroyed
  ///        the value (see Out of memory in the class comment).
  bool IsNull(int iIndex) const;
  bool IsNull(const std::string& strFieldName) const;
  ///@}

  /// The result of the last step: 0 when detached, SQLITE_ROW (100) while on
  /// a row, SQLITE_DONE (101) after the last row, otherwise the (extended)
  /// code of the failure that ended the rows (SQLITE_BUSY, SQLITE_ERROR,
  /// SQLITE_NOMEM...). Check it after a walk to tell its end from a failure.
  /// Never throws.
  int GetStepResult() const noexcept;

  ///@{
  /// The value as text, up to its first NUL byte; NULL reads as empty text,
  /// numbers in the engine's text form.
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when the engine runs out of
  ///        memory (see Out of memory in the class comment).
  std::string GetString(int iIndex) const;
  std::string GetString(const std::string& strFieldName) const;
  ///@}

  ///@{
  /// The value as a 32-bit integer by the engine's rules: NULL is 0, a value
  /// beyond 32 bits gives its lower 32 bits.
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when the engine runs out of
  ///        memory (see Out of memory in the class comment).
  int GetInt(int iIndex) const;
  int GetInt(const std::string& strFieldName) const;
  ///@}

  ///@{
  /// The value as a 64-bit integer by the engine's rules; NULL is 0.
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when the engine runs out of
  ///        memory (see Out of memory in the class comment).
  std::int64_t GetInt64(int iIndex) const;
  std::int64_t GetInt64(const std::string& strFieldName) const;
  ///@}

  ///@{
  /// The value as a double by the engine's rules; NULL is 0.0.
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when the engine runs out of
  ///        memory (see Out of memory in the class comment).
  double GetDouble(int iIndex) const;
  double GetDouble(const std::string& strFieldName) const;
  ///@}

  ///@{
  /// The value's bytes, owned by the engine; null for NULL and for an empty
  /// blob. Call GetFieldBytes() afterwards for the length. The pointer is
  /// valid until the cursor moves (First, Next), the recordset is detached,
  /// or another accessor converts the same value (GetString, GetDate...).
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when the engine runs out of
  ///        memory (see Out of memory in the class comment).
  void* GetBlob(int iIndex) const;
  void* GetBlob(const std::string& strFieldName) const;
  ///@}

  ///@{
  /// The byte length of the current row's value (sqlite3_column_bytes): 0
  /// for NULL; for a blob, call it after GetBlob().
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when the engine runs out of
  ///        memory (see Out of memory in the class comment).
  int GetFieldBytes(int iIndex) const;
  int GetFieldBytes(const std::string& strFieldName) const;
  ///@}

  ///@{
  /// A stored 19-byte local date-time "YYYY-MM-DD hh:mm:ss" as seconds since
  /// 1970-01-01 00:00:00 UTC. 0 when the value's text length is not 19
  /// (NULL included); -1 when it does not begin with a number, a field does
  /// not fit a 32-bit int, or the instant lies outside 1970-01-01 00:00:00 ..
  /// 3000-12-31 23:59:59 UTC. Text that matches the format only in part is
  /// converted as far as it matches, the other fields being 0 and normalized.
  /// Daylight-saving time is decided as mktime decides it (see the class
  /// comment); no heap allocation.
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when the engine runs out of
  ///        memory (see Out of memory in the class comment).
  std::int64_t GetDateTime(int iIndex) const;
  std::int64_t GetDateTime(const std::string& strFieldName) const;
  ///@}

  ///@{
  /// A stored 10-byte local date "YYYY-MM-DD" as the seconds of the local
  /// midnight that starts it; 0 for another length, -1 as for GetDateTime().
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when the engine runs out of
  ///        memory (see Out of memory in the class comment).
  std::int64_t GetDate(int iIndex) const;
  std::int64_t GetDate(const std::string& strFieldName) const;
  ///@}

  ///@{
  /// A stored 8-byte local time of day "hh:mm:ss" as the instant of that local
  /// time on 1970-01-04; 0 for another length, -1 when it does not begin with
  /// a number. Two results differ by the difference of the times of day.
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when the engine runs out of
  ///        memory (see Out of memory in the class comment).
  std::int64_t GetTime(int iIndex) const;
  std::int64_t GetTime(const std::string& strFieldName) const;
  ///@}

  ///@{
  /// The date part of a stored 10- or 19-byte text (its first 10 bytes);
  /// "2000-01-01" for any other length. Nothing is checked.
  /// @throw std::out_of_range / std::invalid_argument by the addressing rules.
  /// @throw CSQlite3Error with SQLITE_NOMEM (7) when the engine runs out of
  ///        memory (see Out of memory in the class comment).
  std::string GetStrDate(int iIndex) const;
  std::string GetStrDate(const std::string& strFieldName) const;
  ///@}

 private:
  struct SCache;

  friend class CSQLite3Statement;

  bool CheckIndex(int iIndex) const noexcept { return iIndex >= 0 && iIndex < m_iFieldCount; }
  void ResetCaches() noexcept;
  void ForgetCursor() noexcept;
  const char* TextOfLength(int iCol, int iWanted, int iAlsoWanted) const;
  void Take(sqlite3* pDb, sqlite3_stmt* pStmt);
  void Step(bool bNames) noexcept;
  void Borrow(CSQLite3Statement& stmt);
  void EndWalk() noexcept;

  sqlite3* m_pDb;
  std::unique_ptr<sqlite3_stmt, detail::SFinalizeStmt> m_pStmt;
  int m_iFieldCount;
  bool m_bEOF;
  std::unique_ptr<SCache> m_pCache;  // column names
};

/// \cond INTERNAL
namespace detail {

// The integer types CSQLite3Statement's template Bind() takes: all but int,
// std::int64_t (bound by their own overloads) and bool (bound as int).
template <class TInt>
constexpr bool IsOtherInteger() noexcept {
  return std::is_integral<TInt>::value && !std::is_same<TInt, bool>::value &&
         !std::is_same<TInt, int>::value && !std::is_same<TInt, std::int64_t>::value;
}

template <class TInt>
std::int64_t ToInt64(TInt iValue) {
  if (std::is_unsigned<TInt>::value &&
      static_cast<std::uint64_t>(iValue) > static_cast<std::uint64_t>(INT64_MAX)) {
    throw std::out_of_range("CSQLite3Statement::Bind, value above INT64_MAX");
  }
  return static_cast<std::int64_t>(iValue);
}

}  // namespace detail
/// \endcond

/// One compiled statement with parameters, run any number of times without
/// compiling it anew: bind, Execute() or Query(), bind again.
///
/// Ownership: the object owns its statement handle and finalizes it in
/// Finalize(), in a further Prepare(), in move assignment and in the
/// destructor. It does not keep its connection alive: the connection must
/// stay open while the statement is prepared, and CSQLite3Conn::Close()
/// returns false while it is. The object is movable, not copyable; a
/// moved-from or default-constructed statement is not prepared.
///
/// Query() lends the statement to a recordset, which reads its rows with
/// every accessor; the statement stays owned here. A statement lends itself
/// to one recordset at a time, and the borrow never dangles: the recordset's
/// Detach(), destructor and further Attach() end it, and destroying, moving
/// from, re-preparing or finalizing the statement first detaches the
/// recordset (see CSQLite3Recordset).
///
/// Parameters are numbered from 1, as SQL numbers them (?1, or the order of
/// ? and the names); a name includes its prefix (":id", "@id", "$id").
/// Bindings stay until they are bound again or cleared: Execute() and Query()
/// keep them. Binding resets a statement that has run, so that a bind after
/// Query() needs nothing else; a recordset walking it then stands at the end.
///
/// Failures: Prepare() returns false for a closed connection; an index
/// outside 1..GetParamCount() throws std::out_of_range and a name no
/// parameter has std::invalid_argument, each with a message that names it;
/// the engine's failures throw CSQlite3Error.
///
/// Threads: one object is used by one thread at a time, on the thread
/// discipline of its connection.
class OMBREL_EXPORT CSQLite3Statement {
 public:
  /// A statement that is not prepared. Never throws.
  CSQLite3Statement() noexcept;

  /// Detaches a recordset that borrows the statement, then finalizes it.
  /// Never throws.
  ~CSQLite3Statement();

  /// Not copyable: exactly one object owns a statement.
  CSQLite3Statement(const CSQLite3Statement&) = delete;
  /// Not copyable: exactly one object owns a statement.
  CSQLite3Statement& operator=(const CSQLite3Statement&) = delete;

  /// Detaches a recordset that borrows `other`, then takes over its
  /// statement and bindings; `other` is not prepared afterwards.
  CSQLite3Statement(CSQLite3Statement&& other) noexcept;

  /// Finalizes this statement (detaching its borrower), detaches a recordset
  /// that borrows `other`, then takes over `other`'s statement. Self-move does
  /// nothing.
  CSQLite3Statement& operator=(CSQLite3Statement&& other) noexcept;

  /// Compiles the one statement of `strSql` on `conn` (sqlite3_prepare_v2,
  /// with the text's byte length). First finalizes any earlier statement and
  /// detaches a recordset that borrows it, whatever the outcome. Returns false
  /// when `conn` is closed (nothing is compiled), else true.
  /// Blanks, comments and semicolons may follow the statement; anything else
  /// is refused, never dropped.
  /// @throw CSQlite3Error with the engine's code and message when the compile
  ///        fails; with SQLITE_MISUSE (21) when the text holds no statement
  ///        (empty, blanks, a comment), a second statement after the first, or
  ///        a NUL byte. The statement is not prepared then.
  bool Prepare(CSQLite3Conn& conn, const std::string& strSql);

  /// True while a statement is held. Never throws.
  bool IsPrepared() const noexcept { return m_pStmt != nullptr; }

  /// Detaches a recordset that borrows the statement, then finalizes it;
  /// does nothing when not prepared. Never throws.
  void Finalize() noexcept;

  /// The number of parameters (the highest index); 0 when not prepared.
  /// Never throws.
  int GetParamCount() const noexcept;

  /// The index of the parameter named `strName` (with its prefix); 0 when
  /// none has that name or when not prepared. Never throws.
  int GetParamIndex(const std::string& strName) const noexcept;

  ///@{
  /// Binds a number to the parameter at `iIndex` (1-based) or named
  /// `strName`. Allocates nothing.
  /// @throw std::out_of_range for an index outside 1..GetParamCount();
  ///        std::invalid_argument for a name no parameter has; CSQlite3Error
  ///        when the engine refuses.
  void Bind(int iIndex, int iValue);
  void Bind(int iIndex, std::int64_t iValue);
  void Bind(int iIndex, double dValue);
  void Bind(const std::string& strName, int iValue);
  void Bind(const std::string& strName, std::int64_t iValue);
  void Bind(const std::string& strName, double dValue);
  ///@}

  ///@{
  /// Binds an integer of any other type (long long, sqlite3_int64, unsigned,
  /// std::size_t, short, char...) as a 64-bit integer, so that no call is
  /// ambiguous between the overloads above. Allocates nothing.
  /// @throw std::out_of_range also for an unsigned value above INT64_MAX;
  ///        otherwise as Bind() of a number.
  template <class TInt, class = std::enable_if_t<detail::IsOtherInteger<TInt>()>>
  void Bind(int iIndex, TInt iValue) {
    Bind(iIndex, detail::ToInt64(iValue));
  }
  template <class TInt, class = std::enable_if_t<detail::IsOtherInteger<TInt>()>>
  void Bind(const std::string& strName, TInt iValue) {
    Bind(strName, detail::ToInt64(iValue));
  }
  ///@}

  ///@{
  /// Binds a copy of `strValue`'s bytes as text (an empty string is empty
  /// text, not NULL); the caller's string may go away at once.
  /// @throw as Bind() of a number; CSQlite3Error with SQLITE_NOMEM or
  ///        SQLITE_TOOBIG when the engine cannot copy it.
  void Bind(int iIndex, const std::string& strValue);
  void Bind(const std::string& strName, const std::string& strValue);
  ///@}

  ///@{
  /// Binds NULL.
  /// @throw as Bind() of a number.
  void BindNull(int iIndex);
  void BindNull(const std::string& strName);
  ///@}

  ///@{
  /// Binds a copy of `iBytes` bytes at `pData` as a blob. An empty blob
  /// (`iBytes` 0, whatever `pData`) is a blob of length 0, not NULL.
  /// @throw as Bind() of text; std::invalid_argument when `iBytes` is negative
  ///        or `pData` is null with `iBytes` above 0.
  void BindBlob(int iIndex, const void* pData, int iBytes);
  void BindBlob(const std::string& strName, const void* pData, int iBytes);
  ///@}

  ///@{
  /// Binds the local date-time "YYYY-MM-DD hh:mm:ss" of the instant `iTime`
  /// (seconds since 1970-01-01 00:00:00 UTC), by the platform's local-time
  /// rules, as text: the inverse of CSQLite3Recordset::GetDateTime(), which
  /// reads back `iTime` for every instant whose local time occurs once.
  /// @throw std::out_of_range when `iTime` lies outside 1970-01-01 00:00:00 ..
  ///        3000-12-31 23:59:59 UTC; otherwise as Bind() of text.
  void BindDateTime(int iIndex, std::int64_t iTime);
  void BindDateTime(const std::string& strName, std::int64_t iTime);
  ///@}

  ///@{
  /// Binds the local date "YYYY-MM-DD" of the instant `iTime` as text: the
  /// inverse of CSQLite3Recordset::GetDate(), which reads back the local
  /// midnight that starts that date.
  /// @throw as BindDateTime().
  void BindDate(int iIndex, std::int64_t iTime);
  void BindDate(const std::string& strName, std::int64_t iTime);
  ///@}

  /// Sets every parameter to NULL (resetting a statement that has run first).
  /// Does nothing when not prepared. Never throws.
  void ClearBindings() noexcept;

  /// Runs the statement from its start to its end, discarding any rows, then
  /// resets it, keeping the bindings. Returns the number of rows it inserted,
  /// updated or deleted (0 for other statements); -1 when not prepared
  /// (nothing runs). A recordset walking the statement stands at the end.
  /// Allocates nothing of its own.
  /// @throw CSQlite3Error with the engine's extended code and message when a
  ///        step fails; the statement is reset then too and stays usable.
  int Execute();

  /// Runs the statement as a query into `rs`: ends whatever `rs` held (a
  /// statement it owned is finalized), resets the statement, lends it to `rs`
  /// and steps to the first row, as CSQLite3Recordset::Attach() does.
  /// Re-binding and calling Query() again re-runs it without compiling it.
  /// Returns false when not prepared (`rs` untouched), else true; IsEOF()
  /// then tells whether a row exists and GetStepResult() whether a failure
  /// ended the rows at once. Into a recordset that already borrows this
  /// statement, Query() allocates nothing and does not look at the time zone
  /// again (a system call): a change of TZ takes effect at the recordset's
  /// next First() or Attach(), as for any recordset.
  /// @throw std::bad_alloc when copying the column names runs out of memory;
  ///        `rs` is then detached.
  bool Query(CSQLite3Recordset& rs);

 private:
  friend class CSQLite3Recordset;

  sqlite3_stmt* Ready() noexcept;
  int CheckedIndex(int iIndex) const;
  int NamedIndex(const std::string& strName) const;
  void Check(int iResult) const;
  template <class FBind>
  void BindChecked(int iIndex, FBind&& bind);
  void EndBorrow() noexcept;

  std::unique_ptr<sqlite3_stmt, detail::SFinalizeStmt> m_pStmt;
  CSQLite3Recordset* m_pBorrower = nullptr;  // the recordset Query() lent it to
  bool m_bRun = false;                       // stepped since the last reset
};

/// A scoped transaction: "begin immediate;" at construction, "rollback" at
/// destruction unless Commit() succeeded or Rollback() ran. An exception that
/// unwinds out of the scope therefore rolls the work back, where
/// CSQLite3Conn::Close() and its destructor would commit it.
///
/// Closing instead of committing: CSQLite3Conn::Close() commits an open
/// transaction, and when that commit fails (SQLITE_BUSY while another
/// connection reads the file in rollback-journal mode) returns false and keeps
/// the connection and the transaction. The connection's destructor, Open() and
/// move assignment cannot report: they wait up to one second for the locks,
/// then roll the transaction back and write one debug line with the commit's
/// code and message. A guard's Commit() throws instead, and its destructor
/// rolls back: neither ever loses the transaction silently.
///
/// Ownership: the object refers to its connection, which must outlive it and
/// stay open while it is active; it owns no handle. Not copyable, not
/// movable. While it is active, run no Begin(), Commit() or Rollback() of the
/// connection itself.
///
/// Threads: used on the thread discipline of its connection.
class OMBREL_EXPORT CSQLite3Transaction {
 public:
  /// Runs "begin immediate;", which takes the database's write lock at once.
  /// @throw CSQlite3Error when it cannot begin: SQLITE_MISUSE (21) for a
  ///        closed connection, SQLITE_ERROR (1) when a transaction is already
  ///        open, SQLITE_BUSY (5) when another connection holds the lock past
  ///        the busy timeout (CSQLite3Conn::SetBusyTimeout).
  explicit CSQLite3Transaction(CSQLite3Conn& conn);

  /// Rolls back a transaction neither committed nor rolled back (its failure
  /// ignored: see GetLastErrorCode()). Never throws.
  ~CSQLite3Transaction();

  CSQLite3Transaction(const CSQLite3Transaction&) = delete;
  CSQLite3Transaction& operator=(const CSQLite3Transaction&) = delete;
  CSQLite3Transaction(CSQLite3Transaction&&) = delete;
  CSQLite3Transaction& operator=(CSQLite3Transaction&&) = delete;

  /// Runs "commit"; the transaction has ended afterwards.
  /// @throw CSQlite3Error with the engine's code and message when the commit
  ///        fails (SQLITE_BUSY while another connection reads): the
  ///        transaction stays open, and the destructor rolls it back unless a
  ///        later Commit() succeeds; with SQLITE_MISUSE (21) when it has
  ///        already ended.
  void Commit();

  /// Runs "rollback" at once; does nothing when the transaction has already
  /// ended.
  /// @throw CSQlite3Error with the engine's code and message when the rollback
  ///        fails; the destructor tries again.
  void Rollback();

  /// True until Commit() succeeds or Rollback() runs. Never throws.
  bool IsActive() const noexcept { return m_bActive; }

 private:
  CSQLite3Conn& m_conn;
  bool m_bActive = false;
};

}  // namespace Ombrel

#endif  // OMBREL_OMBREL_H
