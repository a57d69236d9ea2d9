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

const char kDefaultDate[] = "2000-01-01";

}  // namespace

// What the recordset learns once per statement: the column names, for
// lookups that neither lock nor compare every column.
struct CSQLite3Recordset::SCache {
  std::vector<std::string> vecNames;
  // An open-addressing index of the non-empty names: a power-of-two number of
  // slots, at least twice as many as names, each free (column -1) or holding
  // the hash and the lowest column of one name.
  struct SSlot {
    std::uint32_t iHash;
    int iColumn;
  };
  std::vector<SSlot> vecSlots;

  void Clear() noexcept {
    vecSlots.clear();
    vecNames.clear();
  }

  void Load(sqlite3_stmt* pStmt, int iFieldCount) {
    Clear();
    vecNames.reserve(static_cast<size_t>(iFieldCount));
    for (int i = 0; i < iFieldCount; ++i) {
      const char* pszName = sqlite3_column_name(pStmt, i);
      vecNames.emplace_back(pszName != nullptr ? pszName : "");
    }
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
  }
  return *this;
}

bool CSQLite3Recordset::Attach(sqlite3* pDb, sqlite3_stmt* pStmt) {
  if (pDb == nullptr || pStmt == nullptr) return false;
  Detach();
  m_pDb = pDb;
  m_pStmt.reset(pStmt);
  // From here on the statement is ours: should the name cache run out of
  // memory, the destructor still finalizes it.
  const int iFieldCount = sqlite3_column_count(pStmt);
  if (!m_pCache) m_pCache = std::make_unique<SCache>();
  m_pCache->Load(pStmt, iFieldCount);
  detail::CheckZone();
  m_iFieldCount = iFieldCount;
  m_bEOF = sqlite3_step(pStmt) != SQLITE_ROW;
  return true;
}

void CSQLite3Recordset::Detach() noexcept {
  if (m_pStmt == nullptr && m_pDb == nullptr) return;
  m_pStmt.reset();
  ForgetCursor();
  if (m_pCache) m_pCache->Clear();
}

void CSQLite3Recordset::ForgetCursor() noexcept {
  m_pDb = nullptr;
  m_iFieldCount = 0;
  m_bEOF = true;
}

void CSQLite3Recordset::ResetCaches() noexcept { detail::CheckZone(); }

bool CSQLite3Recordset::First() noexcept {
  if (!IsAttach()) return false;
  sqlite3_reset(m_pStmt.get());
  ResetCaches();
  m_bEOF = sqlite3_step(m_pStmt.get()) != SQLITE_ROW;
  return !m_bEOF;
}

bool CSQLite3Recordset::Next() noexcept {
  // At the end the statement is not stepped again: the engine would reset it
  // and run it anew, handing out the first row once more or repeating a write.
  if (!IsAttach() || m_bEOF) return false;
  m_bEOF = sqlite3_step(m_pStmt.get()) != SQLITE_ROW;
  return !m_bEOF;
}

bool CSQLite3Recordset::GetFieldNames(std::vector<std::string>& vecFieldNames) const {
  if (!IsAttach()) return false;
  vecFieldNames.resize(static_cast<size_t>(m_iFieldCount));
  for (int i = 0; i < m_iFieldCount; ++i) {
    const char* pszName = sqlite3_column_name(m_pStmt.get(), i);
    vecFieldNames[static_cast<size_t>(i)] = pszName != nullptr ? pszName : "";
  }
  return true;
}

std::string CSQLite3Recordset::GetFieldName(int iIndex) const {
  const char* pszName = sqlite3_column_name(m_pStmt.get(), SCache::Index(*this, iIndex));
  return pszName != nullptr ? pszName : "";
}

int CSQLite3Recordset::GetFieldIndex(const std::string& strFieldName) const noexcept {
  return SCache::Find(*this, strFieldName);
}

int CSQLite3Recordset::GetFieldType(int iIndex) const {
  return sqlite3_column_type(m_pStmt.get(), SCache::Index(*this, iIndex));
}

std::string CSQLite3Recordset::GetString(int iIndex) const {
  const auto* pszText = reinterpret_cast<const char*>(
      sqlite3_column_text(m_pStmt.get(), SCache::Index(*this, iIndex)));
  return pszText != nullptr ? std::string(pszText) : std::string();
}

std::string CSQLite3Recordset::GetString(const std::string& strFieldName) const {
  return GetString(SCache::Index(*this, strFieldName));
}

int CSQLite3Recordset::GetInt(int iIndex) const {
  return sqlite3_column_int(m_pStmt.get(), SCache::Index(*this, iIndex));
}

int CSQLite3Recordset::GetInt(const std::string& strFieldName) const {
  return sqlite3_column_int(m_pStmt.get(), SCache::Index(*this, strFieldName));
}

std::int64_t CSQLite3Recordset::GetInt64(int iIndex) const {
  return sqlite3_column_int64(m_pStmt.get(), SCache::Index(*this, iIndex));
}

std::int64_t CSQLite3Recordset::GetInt64(const std::string& strFieldName) const {
  return sqlite3_column_int64(m_pStmt.get(), SCache::Index(*this, strFieldName));
}

double CSQLite3Recordset::GetDouble(int iIndex) const {
  return sqlite3_column_double(m_pStmt.get(), SCache::Index(*this, iIndex));
}

double CSQLite3Recordset::GetDouble(const std::string& strFieldName) const {
  return sqlite3_column_double(m_pStmt.get(), SCache::Index(*this, strFieldName));
}

void* CSQLite3Recordset::GetBlob(int iIndex) const {
  return const_cast<void*>(sqlite3_column_blob(m_pStmt.get(), SCache::Index(*this, iIndex)));
}

void* CSQLite3Recordset::GetBlob(const std::string& strFieldName) const {
  return GetBlob(SCache::Index(*this, strFieldName));
}

int CSQLite3Recordset::GetFieldBytes(int iIndex) const {
  return sqlite3_column_bytes(m_pStmt.get(), SCache::Index(*this, iIndex));
}

int CSQLite3Recordset::GetFieldBytes(const std::string& strFieldName) const {
  return GetFieldBytes(SCache::Index(*this, strFieldName));
}

namespace {

// The value's text when its length is `iWanted` bytes, else null. The length
// is measured first, as text, so that numbers count in their text form.
const char* TextOfLength(sqlite3_stmt* pStmt, int iIndex, int iWanted) noexcept {
  if (sqlite3_column_bytes(pStmt, iIndex) != iWanted) return nullptr;
  return reinterpret_cast<const char*>(sqlite3_column_text(pStmt, iIndex));
}

}  // namespace

std::int64_t CSQLite3Recordset::GetDateTime(int iIndex) const {
  const char* pszText = TextOfLength(m_pStmt.get(), SCache::Index(*this, iIndex), 19);
  if (pszText == nullptr) return 0;
  return detail::ConvertDateTimeText(pszText);
}

std::int64_t CSQLite3Recordset::GetDateTime(const std::string& strFieldName) const {
  return GetDateTime(SCache::Index(*this, strFieldName));
}

std::int64_t CSQLite3Recordset::GetDate(int iIndex) const {
  const char* pszText = TextOfLength(m_pStmt.get(), SCache::Index(*this, iIndex), 10);
  if (pszText == nullptr) return 0;
  // The date up to its first NUL, followed by a zero time of day.
  char szDateTime[10 + 9 + 1];
  size_t nLen = 0;
  while (nLen < 10 && pszText[nLen] != '\0') ++nLen;
  std::memcpy(szDateTime, pszText, nLen);
  std::memcpy(szDateTime + nLen, " 00:00:00", 10);
  return detail::ConvertDateTimeText(szDateTime);
}

std::int64_t CSQLite3Recordset::GetDate(const std::string& strFieldName) const {
  return GetDate(SCache::Index(*this, strFieldName));
}

std::int64_t CSQLite3Recordset::GetTime(int iIndex) const {
  const char* pszText = TextOfLength(m_pStmt.get(), SCache::Index(*this, iIndex), 8);
  if (pszText == nullptr) return 0;
  return detail::ConvertTimeText(pszText);
}

std::int64_t CSQLite3Recordset::GetTime(const std::string& strFieldName) const {
  return GetTime(SCache::Index(*this, strFieldName));
}

std::string CSQLite3Recordset::GetStrDate(int iIndex) const {
  const int iCol = SCache::Index(*this, iIndex);
  const int iBytes = sqlite3_column_bytes(m_pStmt.get(), iCol);
  if (iBytes != 10 && iBytes != 19) return kDefaultDate;
  const auto* pszText = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt.get(), iCol));
  if (pszText == nullptr) return kDefaultDate;
  size_t nLen = 0;
  while (nLen < 10 && pszText[nLen] != '\0') ++nLen;
  return std::string(pszText, nLen);
}

std::string CSQLite3Recordset::GetStrDate(const std::string& strFieldName) const {
  return GetStrDate(SCache::Index(*this, strFieldName));
}

}  // namespace Ombrel
