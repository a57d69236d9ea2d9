// Ombrel in a few lines: open an encrypted database, write, query, read by name.
// Usage: ombrel_readme_example [directory]   (default: a new temporary directory)
#include <Ombrel/Ombrel.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  char szTemp[] = "/tmp/ombrel-readme-XXXXXX";
  const char* pszDir = argc > 1 ? argv[1] : mkdtemp(szTemp);
  if (pszDir == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  try {
    Ombrel::CSQLite3Conn conn;
    conn.Open(std::string(pszDir) + "/readme.db", true, "correct horse battery staple");
    conn.Execute(
        "drop table if exists person;"
        "create table person(id integer primary key, name text not null);"
        "insert into person(name) values('alice'), ('bob'), ('carol');");

    Ombrel::CSQLite3Recordset rs;
    conn.Execute("select id, name from person order by id", rs);
    for (; !rs.IsEOF(); rs.Next()) {
      std::printf("%d %s\n", rs.GetInt("id"), rs.GetString("name").c_str());
    }
    rs.Detach();  // finalize the query before closing the connection
    conn.Close();
  } catch (const Ombrel::CSQlite3Error& e) {
    std::fprintf(stderr, "database error %d: %s\n", e.ErrCode(), e.ErrMsg());
    return 1;
  }
  return 0;
}
