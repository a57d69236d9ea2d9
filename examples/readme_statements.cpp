// Statements and transactions: insert through a bound statement inside a
// scoped transaction, let an exception roll a failed batch back, and run one
// bound query again and again.
// Usage: ombrel_readme_statements [directory]   (default: a new temporary directory)
#include <Ombrel/Ombrel.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  char szTemp[] = "/tmp/ombrel-statements-XXXXXX";
  const char* pszDir = argc > 1 ? argv[1] : mkdtemp(szTemp);
  if (pszDir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  try {
    Ombrel::CSQLite3Conn conn;
    conn.Open(std::string(pszDir) + "/statements.db", true, "correct horse battery staple");
    conn.Execute(
        "drop table if exists reading;"
        "create table reading(id integer primary key, sensor text not null, value real);");

    // Compiled once, bound and run per row.
    Ombrel::CSQLite3Statement insert;
    insert.Prepare(conn, "insert into reading(sensor, value) values(:sensor, :value)");
    {
      Ombrel::CSQLite3Transaction txn(conn);
      for (int i = 0; i < 1000; ++i) {
        insert.Bind(":sensor", std::string(i % 2 == 0 ? "south" : "north"));
        insert.Bind(":value", i * 0.5);
        insert.Execute();
      }
      txn.Commit();
    }
    std::printf("committed 1000 rows, the last rowid %lld\n",
                static_cast<long long>(conn.GetLastInsertRowId()));

    // A batch that fails half-way: the exception leaves the scope, and the
    // transaction rolls back instead of being committed at Close().
    try {
      Ombrel::CSQLite3Transaction txn(conn);
      for (int i = 0; i < 10; ++i) {
        insert.Bind(":sensor", std::string("east"));
        insert.Bind(":value", i * 1.0);
        insert.Execute();
      }
      insert.BindNull(":sensor");  // the column is NOT NULL
      insert.Execute();
      txn.Commit();
    } catch (const Ombrel::CSQlite3Error& e) {
      std::printf("the batch failed with %d (%s) and was rolled back\n", e.ErrCode(), e.ErrMsg());
    }

    // Prepared once, run with new bindings. Navigation never throws:
    // GetStepResult() tells the end of the rows from a failure.
    Ombrel::CSQLite3Statement query;
    query.Prepare(conn,
                  "select sensor, count(*) as n, sum(value) as total from reading"
                  " where sensor >= ?1 group by sensor order by sensor");
    Ombrel::CSQLite3Recordset rs;
    for (const char* pszFrom : {"a", "o"}) {
      query.Bind(1, std::string(pszFrom));
      query.Query(rs);
      std::printf("sensors from \"%s\":\n", pszFrom);
      for (; !rs.IsEOF(); rs.Next()) {
        std::printf("  %s: %d readings, total %.1f\n", rs.GetString("sensor").c_str(),
                    rs.GetInt("n"), rs.GetDouble("total"));
      }
      if (rs.GetStepResult() != SQLITE_DONE) {
        std::fprintf(stderr, "the query failed with %d\n", rs.GetStepResult());
        return 1;
      }
    }
    rs.Detach();  // the statements go before the connection closes
    query.Finalize();
    insert.Finalize();
    conn.Close();
  } catch (const Ombrel::CSQlite3Error& e) {
    std::fprintf(stderr, "database error %d: %s\n", e.ErrCode(), e.ErrMsg());
    return 1;
  }
  return 0;
}
