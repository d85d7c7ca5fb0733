# The engine-SQL check on a small tree: sources that name no engine table in
# SQL pass; each planted statement fails and is named by file and line.
#   cmake -DWORK=<empty scratch folder> -DCHECK=<check_engine_sql_owner.cmake> -P check_engine_sql_owner_test.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/schema.sql"
     "CREATE TABLE IF NOT EXISTS files (id TEXT);\nCREATE VIRTUAL TABLE IF NOT EXISTS file_names_fts USING fts5(name);\n"
     "CREATE TABLE schema_version (version INTEGER);\nCREATE TABLE pages (url TEXT);\n"
     "CREATE VIRTUAL TABLE pages_fts USING fts5(title);\n")
file(WRITE "${WORK}/allowed.txt" "# other databases\napp/src/own_db.cpp schema_version pages\n")

function(run_check expect_ok what)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DSCHEMA=${WORK}/schema.sql" "-DROOT=${WORK}" -DFOLDERS=app/src
            "-DALLOWED=${WORK}/allowed.txt" -P "${CHECK}"
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(expect_ok AND NOT status EQUAL 0)
    message(FATAL_ERROR "${what}: the check failed a clean tree:\n${errors}")
  elseif(NOT expect_ok AND status EQUAL 0)
    message(FATAL_ERROR "${what}: the check passed a planted statement")
  endif()
  set(errors "${errors}" PARENT_SCOPE)
endfunction()

# Mentions that are no SQL on an engine table: prose, comments, a longer
# name, lower-case words in a message, another database's allowed table.
file(WRITE "${WORK}/app/src/clean.cpp"
     "// Reads the rows FROM files through korvex.\n"
     "auto a = db.query(\"SELECT id FROM files_seen WHERE x = ?1;\"); auto b = '[';\n"
     "auto c = fail(\"could not read from files\");\n"
     "auto d = db.query(\"SELECT id FROM velk_files\");\n")
file(WRITE "${WORK}/app/src/own_db.cpp"
     "auto v = db.query(\"SELECT version FROM schema_version\");\nauto p = db.query(\"SELECT url FROM pages\");\n")
run_check(TRUE "clean tree")

function(planted name text where)
  file(WRITE "${WORK}/app/src/${name}" "${text}")
  run_check(FALSE "${name}")
  if(NOT errors MATCHES "${where}")
    message(FATAL_ERROR "${name}: the failure does not name ${where}:\n${errors}")
  endif()
  file(REMOVE "${WORK}/app/src/${name}")
endfunction()

planted(one_line.cpp "int x;\nauto rows = db.query(\"SELECT id FROM files WHERE id = ?1\");\n"
        "app/src/one_line.cpp:2: files")
# Split between two literals, the keyword ending the first.
planted(split.cpp "auto rows = db.query(\"SELECT id FROM \"\n    \"file_names_fts WHERE name MATCH ?1\");\n"
        "app/src/split.cpp:2: file_names_fts")
# Brackets, semicolons and escaped quotes earlier in the file keep the line count.
planted(counted.cpp "auto a = v[0]; auto q = \"[\\\"\";\nauto b = '\\\\';\n#define WHERE \"DELETE FROM files\"\n"
        "app/src/counted.cpp:3: files")
# An allowed table is allowed in its own file only, and only that table.
planted(writer.cpp "db.execute(\"INSERT INTO schema_version (version) VALUES (1)\");\n"
        "app/src/writer.cpp:1: schema_version")
file(READ "${WORK}/app/src/own_db.cpp" own)
planted(own_db.cpp "${own}db.execute(\"UPDATE files SET id = ?1\");\n" "app/src/own_db.cpp:3: files")
# A table whose name begins with an allowed one's is a table of its own.
planted(own_db.cpp "${own}db.query(\"SELECT rowid FROM pages_fts\");\n" "app/src/own_db.cpp:3: pages_fts")
file(REMOVE_RECURSE "${WORK}")
