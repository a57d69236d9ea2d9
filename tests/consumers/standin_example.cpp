// Used by the consumer builds while examples/readme_example.cpp does not exist:
// a short use of the installed header and library. Writes its database into the
// current directory.
#include <Ombrel/Ombrel.h>

#include <cstdio>

int main() {
  using Ombrel::CSQLite3Conn;
  using Ombrel::CSQLite3Recordset;
  try {
    CSQLite3Conn::SetStaticKey("consumer key");
    CSQLite3Conn conn;
    conn.Open("consumer.db", true, "");
    conn.Execute(
        "create table t(id integer primary key, name text);"
        "insert into t(name) values('one'), ('two');");
    CSQLite3Recordset rs;
    conn.Execute("select id, name from t order by id", rs);
    for (; !rs.IsEOF(); rs.Next()) {
      std::printf("%d %s\n", rs.GetInt("id"), rs.GetString("name").c_str());
    }
    rs.Detach();
    std::printf("closed: %s\n", conn.Close() ? "yes" : "no");
  } catch (const Ombrel::CSQlite3Error& e) {
    std::printf("error %d: %s\n", e.ErrCode(), e.ErrMsg());
    return 1;
  }
  return 0;
}
