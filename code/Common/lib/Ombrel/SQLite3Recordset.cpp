#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LocalTime.h"
#include "Ombrel.h"

namespace Ombrel {

// What the recordset learns once per statement: the column names, for
// lookups that neither lock nor compare every column, and the local-time
// conversion state of the date accessors.
struct CSQLite3Recordset::SCache {
  std::vector<std::string> vecNames;
  std::unordered_map<std::string_view, int> mapIndex;  // views into vecNames
  detail::CLocalTimeConverter converter;

  void Load(sqlite3_stmt* pStmt, int iFieldCount) {
    mapIndex.clear();
    vecNames.clear();
    vecNames.reserve(static_cast<size_t>(iFieldCount));
    for (int i = 0; i < iFieldCount; ++i) {
      const char* pszName = sqlite3_column_name(pStmt, i);
      vecNames.emplace_back(pszName != nullptr ? pszName : "");
    }
    mapIndex.reserve(static_cast<size_t>(iFieldCount));
    for (int i = 0; i < iFieldCount; ++i) {
      // emplace keeps an existing entry, so the lowest index wins.
      if (!vecNames[i].empty()) mapIndex.emplace(vecNames[i], i);
    }
  }
};

namespace {

[[noreturn]] void ThrowBadIndex() {
  throw std::out_of_range("CSQLite3Recordset, iIndex out of range");
}

[[noreturn]] void ThrowBadName() { throw std::invalid_argument("Invalid filed name"); }

const char kDefaultDate[] = "2000-01-01";

}  // namespace

CSQLite3Recordset::CSQLite3Recordset() noexcept
    : m_pDb(nullptr), m_pStmt(nullptr), m_iFieldCount(0), m_bEOF(true) {}

CSQLite3Recordset::~CSQLite3Recordset() { Detach(); }

CSQLite3Recordset::CSQLite3Recordset(CSQLite3Recordset&& other) noexcept
    : m_pDb(std::exchange(other.m_pDb, nullptr)),
      m_pStmt(std::exchange(other.m_pStmt, nullptr)),
      m_iFieldCount(std::exchange(other.m_iFieldCount, 0)),
      m_bEOF(std::exchange(other.m_bEOF, true)),
      m_pCache(std::move(other.m_pCache)) {}

CSQLite3Recordset& CSQLite3Recordset::operator=(CSQLite3Recordset&& other) noexcept {
  if (this != &other) {
    Detach();
    m_pDb = std::exchange(other.m_pDb, nullptr);
    m_pStmt = std::exchange(other.m_pStmt, nullptr);
    m_iFieldCount = std::exchange(other.m_iFieldCount, 0);
    m_bEOF = std::exchange(other.m_bEOF, true);
    m_pCache = std::move(other.m_pCache);
  }
  return *this;
}

bool CSQLite3Recordset::Attach(sqlite3* pDb, sqlite3_stmt* pStmt) {
  if (pDb == nullptr || pStmt == nullptr) return false;
  Detach();
  m_pDb = pDb;
  m_pStmt = pStmt;
  // From here on the statement is ours: should the name cache run out of
  // memory, the destructor still finalizes it.
  const int iFieldCount = sqlite3_column_count(pStmt);
  if (!m_pCache) m_pCache = std::make_unique<SCache>();
  m_pCache->Load(pStmt, iFieldCount);
  m_pCache->converter.Reset();
  m_iFieldCount = iFieldCount;
  m_bEOF = sqlite3_step(m_pStmt) != SQLITE_ROW;
  return true;
}

void CSQLite3Recordset::Detach() noexcept {
  if (m_pStmt == nullptr && m_pDb == nullptr) return;
  if (m_pStmt != nullptr) sqlite3_finalize(m_pStmt);
  m_pStmt = nullptr;
  m_pDb = nullptr;
  m_bEOF = true;
  m_iFieldCount = 0;
  if (m_pCache) {
    m_pCache->mapIndex.clear();
    m_pCache->vecNames.clear();
  }
}

void CSQLite3Recordset::ResetCaches() noexcept {
  if (m_pCache) m_pCache->converter.Reset();
}

bool CSQLite3Recordset::First() noexcept {
  if (!IsAttach()) return false;
  sqlite3_reset(m_pStmt);
  ResetCaches();
  m_bEOF = sqlite3_step(m_pStmt) != SQLITE_ROW;
  return !m_bEOF;
}

bool CSQLite3Recordset::Next() noexcept {
  // At the end the statement is not stepped again: the engine would reset it
  // and run it anew, handing out the first row once more or repeating a write.
  if (!IsAttach() || m_bEOF) return false;
  m_bEOF = sqlite3_step(m_pStmt) != SQLITE_ROW;
  return !m_bEOF;
}

bool CSQLite3Recordset::GetFieldNames(std::vector<std::string>& vecFieldNames) const {
  if (!IsAttach()) return false;
  vecFieldNames.resize(static_cast<size_t>(m_iFieldCount));
  for (int i = 0; i < m_iFieldCount; ++i) {
    const char* pszName = sqlite3_column_name(m_pStmt, i);
    vecFieldNames[static_cast<size_t>(i)] = pszName != nullptr ? pszName : "";
  }
  return true;
}

std::string CSQLite3Recordset::GetFieldName(int iIndex) const {
  const char* pszName = sqlite3_column_name(m_pStmt, IndexOf(iIndex));
  return pszName != nullptr ? pszName : "";
}

int CSQLite3Recordset::GetFieldIndex(const std::string& strFieldName) const noexcept {
  if (!IsAttach() || strFieldName.empty() || m_iFieldCount < 1 || !m_pCache) return -1;
  // Names compare as C strings do: a name with a NUL byte inside counts up to
  // that byte, so "a\0b" finds the column "a" and "\0b" an empty name, which
  // the map leaves out.
  const std::string_view svName(strFieldName.c_str());
  if (svName.empty()) {
    for (size_t i = 0; i < m_pCache->vecNames.size(); ++i) {
      if (m_pCache->vecNames[i].empty()) return static_cast<int>(i);
    }
    return -1;
  }
  const auto it = m_pCache->mapIndex.find(svName);
  return it != m_pCache->mapIndex.end() ? it->second : -1;
}

int CSQLite3Recordset::IndexOf(int iIndex) const {
  if (!CheckIndex(iIndex)) ThrowBadIndex();
  return iIndex;
}

int CSQLite3Recordset::IndexOf(const std::string& strFieldName) const {
  const int iIndex = GetFieldIndex(strFieldName);
  if (iIndex < 0) ThrowBadName();
  return iIndex;
}

int CSQLite3Recordset::GetFieldType(int iIndex) const {
  return sqlite3_column_type(m_pStmt, IndexOf(iIndex));
}

std::string CSQLite3Recordset::GetString(int iIndex) const {
  const auto* pszText = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, IndexOf(iIndex)));
  return pszText != nullptr ? std::string(pszText) : std::string();
}

std::string CSQLite3Recordset::GetString(const std::string& strFieldName) const {
  return GetString(IndexOf(strFieldName));
}

int CSQLite3Recordset::GetInt(int iIndex) const {
  return sqlite3_column_int(m_pStmt, IndexOf(iIndex));
}

int CSQLite3Recordset::GetInt(const std::string& strFieldName) const {
  return sqlite3_column_int(m_pStmt, IndexOf(strFieldName));
}

std::int64_t CSQLite3Recordset::GetInt64(int iIndex) const {
  return sqlite3_column_int64(m_pStmt, IndexOf(iIndex));
}

std::int64_t CSQLite3Recordset::GetInt64(const std::string& strFieldName) const {
  return sqlite3_column_int64(m_pStmt, IndexOf(strFieldName));
}

double CSQLite3Recordset::GetDouble(int iIndex) const {
  return sqlite3_column_double(m_pStmt, IndexOf(iIndex));
}

double CSQLite3Recordset::GetDouble(const std::string& strFieldName) const {
  return sqlite3_column_double(m_pStmt, IndexOf(strFieldName));
}

void* CSQLite3Recordset::GetBlob(int iIndex) const {
  return const_cast<void*>(sqlite3_column_blob(m_pStmt, IndexOf(iIndex)));
}

void* CSQLite3Recordset::GetBlob(const std::string& strFieldName) const {
  return GetBlob(IndexOf(strFieldName));
}

int CSQLite3Recordset::GetFieldBytes(int iIndex) const {
  return sqlite3_column_bytes(m_pStmt, IndexOf(iIndex));
}

int CSQLite3Recordset::GetFieldBytes(const std::string& strFieldName) const {
  return GetFieldBytes(IndexOf(strFieldName));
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
  const char* pszText = TextOfLength(m_pStmt, IndexOf(iIndex), 19);
  if (pszText == nullptr) return 0;
  return detail::ConvertDateTimeText(pszText, m_pCache->converter);
}

std::int64_t CSQLite3Recordset::GetDateTime(const std::string& strFieldName) const {
  return GetDateTime(IndexOf(strFieldName));
}

std::int64_t CSQLite3Recordset::GetDate(int iIndex) const {
  const char* pszText = TextOfLength(m_pStmt, IndexOf(iIndex), 10);
  if (pszText == nullptr) return 0;
  // The date up to its first NUL, followed by a zero time of day.
  char szDateTime[10 + 9 + 1];
  size_t nLen = 0;
  while (nLen < 10 && pszText[nLen] != '\0') ++nLen;
  std::memcpy(szDateTime, pszText, nLen);
  std::memcpy(szDateTime + nLen, " 00:00:00", 10);
  return detail::ConvertDateTimeText(szDateTime, m_pCache->converter);
}

std::int64_t CSQLite3Recordset::GetDate(const std::string& strFieldName) const {
  return GetDate(IndexOf(strFieldName));
}

std::int64_t CSQLite3Recordset::GetTime(int iIndex) const {
  const char* pszText = TextOfLength(m_pStmt, IndexOf(iIndex), 8);
  if (pszText == nullptr) return 0;
  return detail::ConvertTimeText(pszText, m_pCache->converter);
}

std::int64_t CSQLite3Recordset::GetTime(const std::string& strFieldName) const {
  return GetTime(IndexOf(strFieldName));
}

std::string CSQLite3Recordset::GetStrDate(int iIndex) const {
  const int iCol = IndexOf(iIndex);
  const int iBytes = sqlite3_column_bytes(m_pStmt, iCol);
  if (iBytes != 10 && iBytes != 19) return kDefaultDate;
  const auto* pszText = reinterpret_cast<const char*>(sqlite3_column_text(m_pStmt, iCol));
  if (pszText == nullptr) return kDefaultDate;
  size_t nLen = 0;
  while (nLen < 10 && pszText[nLen] != '\0') ++nLen;
  return std::string(pszText, nLen);
}

std::string CSQLite3Recordset::GetStrDate(const std::string& strFieldName) const {
  return GetStrDate(IndexOf(strFieldName));
}

}  // namespace Ombrel
