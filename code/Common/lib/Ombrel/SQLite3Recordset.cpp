#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LocalTime.h"
#include "Ombrel.h"

namespace Ombrel {

namespace {

[[noreturn]] void ThrowBadIndex() {
  throw std::out_of_range("CSQLite3Recordset, iIndex out of range");
}

[[noreturn]] void ThrowBadName() { throw std::invalid_argument("Invalid filed name"); }

// The name of column `i` as the engine reports it; a null name is empty.
const char* ColumnName(sqlite3_stmt* pStmt, int i) noexcept {
  const char* pszName = sqlite3_column_name(pStmt, i);
  return pszName != nullptr ? pszName : "";
}

const char kDefaultDate[] = "2000-01-01";

}  // namespace

// What the recordset learns once per statement: the column names, for
// lookups that neither lock nor compare every column.
struct CSQLite3Recordset::SCache {
  std::vector<std::string> vecNames;
  // Per column: the value of the current row was destroyed by a conversion
  // that ran out of memory (the engine leaves it NULL). Cleared at every step.
  std::vector<unsigned char> vecLost;
  bool bAnyLost = false;
  // An open-addressing index of the non-empty names: a power-of-two number of
  // slots, at least twice as many as names, each free (column -1) or holding
  // the hash and the lowest column of one name.
  struct SSlot {
    std::uint32_t iHash;
    int iColumn;
  };
  std::vector<SSlot> vecSlots;
  // The statement this recordset borrows (CSQLite3Statement::Query), or
  // null when it owns its statement.
  CSQLite3Statement* pLender = nullptr;
  // What the last step returned; 0 while detached.
  int iStepResult = 0;
  // The time zone has been checked in this pass (since the last Attach,
  // First or Query): the first date conversion of a pass checks it, so that
  // passes that convert no date never pay for the check.
  bool bZoneChecked = false;

  // Before a date conversion: the check that a change of TZ or of the zone
  // file needs, once a pass.
  void CheckZoneOnce() noexcept {
    if (bZoneChecked) return;
    detail::CheckZone();
    bZoneChecked = true;
  }

  void Clear() noexcept {
    vecSlots.clear();
    vecNames.clear();
    vecLost.clear();
    bAnyLost = false;
    iStepResult = 0;
  }

  void Load(sqlite3_stmt* pStmt, int iFieldCount) {
    Clear();
    vecNames.reserve(static_cast<size_t>(iFieldCount));
    for (int i = 0; i < iFieldCount; ++i) vecNames.emplace_back(ColumnName(pStmt, i));
    vecLost.assign(static_cast<size_t>(iFieldCount), 0);
    size_t nSlots = 8;
    while (nSlots < 2 * vecNames.size()) nSlots *= 2;
    vecSlots.assign(nSlots, SSlot{0, -1});
    for (int i = 0; i < iFieldCount; ++i) {
      const char* pszName = vecNames[static_cast<size_t>(i)].c_str();
      if (*pszName == '\0') continue;
      // Probing ends on the free slot for this name, or on the lower column
      // that already has it: the lowest index wins.
      const size_t nSlot = Probe(pszName);
      if (vecSlots[nSlot].iColumn < 0) vecSlots[nSlot] = SSlot{Hash(pszName).first, i};
    }
  }

  // FNV-1a over a NUL-terminated name, with the name's length.
  static std::pair<std::uint32_t, size_t> Hash(const char* pszName) noexcept {
    std::uint32_t iHash = 2166136261u;
    const char* p = pszName;
    for (; *p != '\0'; ++p) {
      iHash = (iHash ^ static_cast<unsigned char>(*p)) * 16777619u;
    }
    return {iHash, static_cast<size_t>(p - pszName)};
  }

  // The slot that holds `pszName` (non-empty), or the free slot where it
  // would go. Requires a loaded index.
  size_t Probe(const char* pszName) const noexcept {
    const auto [iHash, nLen] = Hash(pszName);
    const size_t nMask = vecSlots.size() - 1;
    for (size_t n = iHash & nMask;; n = (n + 1) & nMask) {
      const SSlot& slot = vecSlots[n];
      if (slot.iColumn < 0) return n;
      if (slot.iHash == iHash) {
        const std::string& strName = vecNames[static_cast<size_t>(slot.iColumn)];
        if (strName.size() == nLen && std::memcmp(strName.data(), pszName, nLen) == 0) return n;
      }
    }
  }

  // True when the statement's columns are the ones loaded.
  bool SameColumns(sqlite3_stmt* pStmt, int iFieldCount) const noexcept {
    if (static_cast<size_t>(iFieldCount) != vecNames.size()) return false;
    for (int i = 0; i < iFieldCount; ++i) {
      if (vecNames[static_cast<size_t>(i)] != ColumnName(pStmt, i)) return false;
    }
    return true;
  }

  // After every step. A statement that the engine recompiled (a schema
  // change) may have other columns: the count and names are read again when
  // `bNames` asks for it or the count differs. Should copying them run out of
  // memory, the recordset has no columns and no current row, and the step's
  // result is SQLITE_NOMEM.
  static void AfterStep(CSQLite3Recordset& rs, bool bNames) noexcept {
    SCache& cache = *rs.m_pCache;
    if (cache.bAnyLost) {
      std::fill(cache.vecLost.begin(), cache.vecLost.end(), 0);
      cache.bAnyLost = false;
    }
    const int iFieldCount = sqlite3_column_count(rs.m_pStmt.get());
    if (iFieldCount == rs.m_iFieldCount &&
        (!bNames || cache.SameColumns(rs.m_pStmt.get(), iFieldCount))) {
      return;
    }
    const int iStepResult = cache.iStepResult;
    try {
      cache.Load(rs.m_pStmt.get(), iFieldCount);
      rs.m_iFieldCount = iFieldCount;
      cache.iStepResult = iStepResult;
    } catch (...) {
      cache.Clear();
      cache.iStepResult = SQLITE_NOMEM;
      rs.m_iFieldCount = 0;
      rs.m_bEOF = true;
    }
  }

  // After the engine gave a null pointer or a zero length for column `iCol`
  // of the current row: throws when that came from an allocation that failed
  // (sqlite3_errcode is SQLITE_NOMEM right after the call), or when an
  // earlier such failure destroyed the value. Returns for NULL, empty texts
  // and empty blobs.
  static void CheckNoValue(const CSQLite3Recordset& rs, int iCol) {
    if (rs.m_bEOF) return;
    SCache& cache = *rs.m_pCache;
    CheckLost(rs, iCol);
    sqlite3* pDb = sqlite3_db_handle(rs.m_pStmt.get());
    if (sqlite3_errcode(pDb) != SQLITE_NOMEM) return;
    cache.vecLost[static_cast<size_t>(iCol)] = 1;
    cache.bAnyLost = true;
    CSQlite3Error error(SQLITE_NOMEM, sqlite3_errmsg(pDb));
    // The code stays on the connection until its next call; an empty text
    // clears it, so that a later NULL of this row is not taken for a failure.
    sqlite3_exec(pDb, "", nullptr, nullptr, nullptr);
    throw error;
  }

  // For a result that an accessor would also give for NULL: throws when a
  // failed conversion destroyed the value of column `iCol` in this row.
  static void CheckLost(const CSQLite3Recordset& rs, int iCol) {
    const SCache* pCache = rs.m_pCache.get();
    if (pCache == nullptr || !pCache->bAnyLost || rs.m_bEOF) return;
    if (pCache->vecLost[static_cast<size_t>(iCol)] != 0) {
      throw CSQlite3Error(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM));
    }
  }

  // The column addressing of every accessor. Defined here, inside the class,
  // so that the accessors inline them instead of calling exported members.
  static int Index(const CSQLite3Recordset& rs, int iIndex) {
    if (!rs.CheckIndex(iIndex)) ThrowBadIndex();
    return iIndex;
  }

  static int Index(const CSQLite3Recordset& rs, const std::string& strFieldName) {
    const int iIndex = Find(rs, strFieldName);
    if (iIndex < 0) ThrowBadName();
    return iIndex;
  }

  // GetFieldIndex.
  static int Find(const CSQLite3Recordset& rs, const std::string& strFieldName) noexcept {
    const SCache* pCache = rs.m_pCache.get();
    if (!rs.IsAttach() || strFieldName.empty() || rs.m_iFieldCount < 1 || pCache == nullptr) {
      return -1;
    }
    // Names compare as C strings do: a name with a NUL byte inside counts up to
    // that byte, so "a\0b" finds the column "a" and "\0b" an empty name, which
    // the index leaves out.
    const char* pszName = strFieldName.c_str();
    if (*pszName == '\0') {
      for (size_t i = 0; i < pCache->vecNames.size(); ++i) {
        if (pCache->vecNames[i].empty()) return static_cast<int>(i);
      }
      return -1;
    }
    if (pCache->vecSlots.empty()) return -1;
    return pCache->vecSlots[pCache->Probe(pszName)].iColumn;
  }
};

void detail::SFinalizeStmt::operator()(sqlite3_stmt* pStmt) const noexcept {
  sqlite3_finalize(pStmt);
}

CSQLite3Recordset::CSQLite3Recordset() noexcept : m_pDb(nullptr), m_iFieldCount(0), m_bEOF(true) {}

CSQLite3Recordset::~CSQLite3Recordset() { Detach(); }

CSQLite3Recordset::CSQLite3Recordset(CSQLite3Recordset&& other) noexcept : CSQLite3Recordset() {
  *this = std::move(other);
}

CSQLite3Recordset& CSQLite3Recordset::operator=(CSQLite3Recordset&& other) noexcept {
  if (this != &other) {
    Detach();
    m_pStmt = std::move(other.m_pStmt);
    m_pCache = std::move(other.m_pCache);
    m_pDb = other.m_pDb;
    m_iFieldCount = other.m_iFieldCount;
    m_bEOF = other.m_bEOF;
    other.ForgetCursor();
    // A borrow moves with the recordset: its statement learns the new owner.
    if (m_pCache && m_pCache->pLender != nullptr) m_pCache->pLender->m_pBorrower = this;
  }
  return *this;
}

bool CSQLite3Recordset::Attach(sqlite3* pDb, sqlite3_stmt* pStmt) {
  if (pDb == nullptr || pStmt == nullptr) return false;
  Detach();
  Take(pDb, pStmt);
  return true;
}

// Stores the statement, reads its columns and steps to the first row: the
// one way every statement, owned or borrowed, comes into a recordset.
void CSQLite3Recordset::Take(sqlite3* pDb, sqlite3_stmt* pStmt) {
  m_pDb = pDb;
  m_pStmt.reset(pStmt);
  // From here on the statement is ours: should the name cache run out of
  // memory, the destructor still finalizes it.
  const int iFieldCount = sqlite3_column_count(pStmt);
  if (!m_pCache) m_pCache = std::make_unique<SCache>();
  m_pCache->Load(pStmt, iFieldCount);
  m_pCache->bZoneChecked = false;
  m_iFieldCount = iFieldCount;
  Step(true);
}

void CSQLite3Recordset::Borrow(CSQLite3Statement& stmt) {
  if (!m_pCache) m_pCache = std::make_unique<SCache>();  // the borrow is noted there
  Detach();
  if (stmt.m_pBorrower != nullptr) stmt.m_pBorrower->Detach();  // one borrower at a time
  sqlite3_stmt* pStmt = stmt.m_pStmt.get();
  sqlite3_reset(pStmt);
  stmt.m_bRun = true;
  stmt.m_pBorrower = this;
  m_pCache->pLender = &stmt;
  try {
    Take(sqlite3_db_handle(pStmt), pStmt);
  } catch (...) {
    Detach();
    throw;
  }
}

// One step; then what the cache keeps per step, and the columns read again
// when the statement may have been recompiled (see SCache::AfterStep).
void CSQLite3Recordset::Step(bool bNames) noexcept {
  const int iResult = sqlite3_step(m_pStmt.get());
  m_bEOF = iResult != SQLITE_ROW;
  if (!m_pCache) return;
  m_pCache->iStepResult = iResult;
  SCache::AfterStep(*this, bNames);
}

// The lender reset the statement (to bind or execute it): no row is current.
void CSQLite3Recordset::EndWalk() noexcept {
  m_bEOF = true;
  if (m_pCache) m_pCache->iStepResult = SQLITE_DONE;
}

void CSQLite3Recordset::Detach() noexcept {
  if (m_pStmt == nullptr && m_pDb == nullptr) return;
  if (m_pCache && m_pCache->pLender != nullptr) {
    // A borrowed statement goes back to its owner, unfinalized.
    m_pCache->pLender->m_pBorrower = nullptr;
    m_pCache->pLender = nullptr;
    static_cast<void>(m_pStmt.release());
  }
  m_pStmt.reset();
  ForgetCursor();
  if (m_pCache) m_pCache->Clear();
}

void CSQLite3Recordset::ForgetCursor() noexcept {
  m_pDb = nullptr;
  m_iFieldCount = 0;
  m_bEOF = true;
}

void CSQLite3Recordset::ResetCaches() noexcept {
  if (m_pCache) m_pCache->bZoneChecked = false;
}

bool CSQLite3Recordset::First() noexcept {
  if (!IsAttach()) return false;
  sqlite3_reset(m_pStmt.get());
  ResetCaches();
  if (m_pCache && m_pCache->pLender != nullptr) m_pCache->pLender->m_bRun = true;
  Step(true);
  return !m_bEOF;
}

bool CSQLite3Recordset::Next() noexcept {
  // At the end the statement is not stepped again: the engine would reset it
  // and run it anew, handing out the first row once more or repeating a write.
  if (!IsAttach() || m_bEOF) return false;
  Step(false);
  return !m_bEOF;
}

bool CSQLite3Recordset::GetFieldNames(std::vector<std::string>& vecFieldNames) const {
  if (!IsAttach()) return false;
  vecFieldNames.resize(static_cast<size_t>(m_iFieldCount));
  for (int i = 0; i < m_iFieldCount; ++i) {
    vecFieldNames[static_cast<size_t>(i)] = ColumnName(m_pStmt.get(), i);
  }
  return true;
}

std::string CSQLite3Recordset::GetFieldName(int iIndex) const {
  return ColumnName(m_pStmt.get(), SCache::Index(*this, iIndex));
}

int CSQLite3Recordset::GetFieldIndex(const std::string& strFieldName) const noexcept {
  return SCache::Find(*this, strFieldName);
}

int CSQLite3Recordset::GetFieldType(int iIndex) const {
  const int iCol = SCache::Index(*this, iIndex);
  const int iType = sqlite3_column_type(m_pStmt.get(), iCol);
  if (iType == SQLITE_NULL) SCache::CheckLost(*this, iCol);
  return iType;
}

int CSQLite3Recordset::GetFieldType(const std::string& strFieldName) const {
  return sqlite3_column_type(m_pStmt.get(), SCache::Index(*this, strFieldName));
}

bool CSQLite3Recordset::IsNull(int iIndex) const { return GetFieldType(iIndex) == SQLITE_NULL; }

bool CSQLite3Recordset::IsNull(const std::string& strFieldName) const {
  return IsNull(SCache::Index(*this, strFieldName));
}

int CSQLite3Recordset::GetStepResult() const noexcept {
  return IsAttach() && m_pCache ? m_pCache->iStepResult : 0;
}

std::string CSQLite3Recordset::GetString(int iIndex) const {
  const int iCol = SCache::Index(*this, iIndex);
  const auto* pszText = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt.get(), iCol));
  if (pszText != nullptr) return std::string(pszText);
  SCache::CheckNoValue(*this, iCol);
  return std::string();
}

std::string CSQLite3Recordset::GetString(const std::string& strFieldName) const {
  return GetString(SCache::Index(*this, strFieldName));
}

int CSQLite3Recordset::GetInt(int iIndex) const {
  const int iCol = SCache::Index(*this, iIndex);
  const int value = sqlite3_column_int(m_pStmt.get(), iCol);
  if (value == 0) SCache::CheckLost(*this, iCol);
  return value;
}

int CSQLite3Recordset::GetInt(const std::string& strFieldName) const {
  return GetInt(SCache::Index(*this, strFieldName));
}

std::int64_t CSQLite3Recordset::GetInt64(int iIndex) const {
  const int iCol = SCache::Index(*this, iIndex);
  const std::int64_t value = sqlite3_column_int64(m_pStmt.get(), iCol);
  if (value == 0) SCache::CheckLost(*this, iCol);
  return value;
}

std::int64_t CSQLite3Recordset::GetInt64(const std::string& strFieldName) const {
  return GetInt64(SCache::Index(*this, strFieldName));
}

double CSQLite3Recordset::GetDouble(int iIndex) const {
  const int iCol = SCache::Index(*this, iIndex);
  const double value = sqlite3_column_double(m_pStmt.get(), iCol);
  if (value == 0) SCache::CheckLost(*this, iCol);
  return value;
}

double CSQLite3Recordset::GetDouble(const std::string& strFieldName) const {
  return GetDouble(SCache::Index(*this, strFieldName));
}

void* CSQLite3Recordset::GetBlob(int iIndex) const {
  const int iCol = SCache::Index(*this, iIndex);
  const void* pData = sqlite3_column_blob(m_pStmt.get(), iCol);
  if (pData == nullptr) SCache::CheckNoValue(*this, iCol);
  return const_cast<void*>(pData);
}

void* CSQLite3Recordset::GetBlob(const std::string& strFieldName) const {
  return GetBlob(SCache::Index(*this, strFieldName));
}

int CSQLite3Recordset::GetFieldBytes(int iIndex) const {
  const int iCol = SCache::Index(*this, iIndex);
  const int iBytes = sqlite3_column_bytes(m_pStmt.get(), iCol);
  if (iBytes == 0) SCache::CheckNoValue(*this, iCol);
  return iBytes;
}

int CSQLite3Recordset::GetFieldBytes(const std::string& strFieldName) const {
  return GetFieldBytes(SCache::Index(*this, strFieldName));
}

// The value's text when its length as text is one of `iWanted` and
// `iAlsoWanted` bytes, else null. The length is measured first, so that
// numbers count in their text form.
const char* CSQLite3Recordset::TextOfLength(int iCol, int iWanted, int iAlsoWanted) const {
  const int iBytes = sqlite3_column_bytes(m_pStmt.get(), iCol);
  if (iBytes != iWanted && iBytes != iAlsoWanted) {
    if (iBytes == 0) SCache::CheckNoValue(*this, iCol);
    return nullptr;
  }
  const auto* pszText = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt.get(), iCol));
  if (pszText == nullptr) SCache::CheckNoValue(*this, iCol);
  return pszText;
}

std::int64_t CSQLite3Recordset::GetDateTime(int iIndex) const {
  const char* pszText = TextOfLength(SCache::Index(*this, iIndex), 19, 19);
  if (pszText == nullptr) return 0;
  m_pCache->CheckZoneOnce();
  return detail::ConvertDateTimeText(pszText);
}

std::int64_t CSQLite3Recordset::GetDateTime(const std::string& strFieldName) const {
  return GetDateTime(SCache::Index(*this, strFieldName));
}

std::int64_t CSQLite3Recordset::GetDate(int iIndex) const {
  const char* pszText = TextOfLength(SCache::Index(*this, iIndex), 10, 10);
  if (pszText == nullptr) return 0;
  // The date up to its first NUL, followed by a zero time of day.
  char szDateTime[10 + 9 + 1];
  size_t nLen = 0;
  while (nLen < 10 && pszText[nLen] != '\0') ++nLen;
  std::memcpy(szDateTime, pszText, nLen);
  std::memcpy(szDateTime + nLen, " 00:00:00", 10);
  m_pCache->CheckZoneOnce();
  return detail::ConvertDateTimeText(szDateTime);
}

std::int64_t CSQLite3Recordset::GetDate(const std::string& strFieldName) const {
  return GetDate(SCache::Index(*this, strFieldName));
}

std::int64_t CSQLite3Recordset::GetTime(int iIndex) const {
  const char* pszText = TextOfLength(SCache::Index(*this, iIndex), 8, 8);
  if (pszText == nullptr) return 0;
  m_pCache->CheckZoneOnce();
  return detail::ConvertTimeText(pszText);
}

std::int64_t CSQLite3Recordset::GetTime(const std::string& strFieldName) const {
  return GetTime(SCache::Index(*this, strFieldName));
}

std::string CSQLite3Recordset::GetStrDate(int iIndex) const {
  const char* pszText = TextOfLength(SCache::Index(*this, iIndex), 10, 19);
  if (pszText == nullptr) return kDefaultDate;
  size_t nLen = 0;
  while (nLen < 10 && pszText[nLen] != '\0') ++nLen;
  return std::string(pszText, nLen);
}

std::string CSQLite3Recordset::GetStrDate(const std::string& strFieldName) const {
  return GetStrDate(SCache::Index(*this, strFieldName));
}

}  // namespace Ombrel
