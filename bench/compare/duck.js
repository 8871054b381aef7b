// One DuckDB step for compare.py, in one process: duck.js DB THREADS SQL...
// Opens (or creates) DB with THREADS threads, runs each SQL statement in turn and prints the
// milliseconds the work took inside the process (from before the open to after the last
// statement). The package @duckdb/node-api is looked for under $DUCKDB_MODULES.
"use strict";
const path = require("path");
const { createRequire } = require("module");

async function main() {
  const [db, threads, ...statements] = process.argv.slice(2);
  const modules = process.env.DUCKDB_MODULES;
  if (!db || !threads || statements.length === 0 || !modules) {
    console.error("usage: DUCKDB_MODULES=DIR node duck.js DB THREADS SQL...");
    process.exit(2);
  }
  const { DuckDBInstance } = createRequire(path.join(modules, "index.js"))("@duckdb/node-api");
  const start = process.hrtime.bigint();
  const options = threads === "0" ? {} : { threads: threads };
  const instance = await DuckDBInstance.create(db, options);
  const connection = await instance.connect();
  for (const sql of statements) await connection.run(sql);
  connection.closeSync();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  process.stdout.write(ms.toFixed(3) + "\n");
}

main().catch((e) => {
  console.error(String(e && e.message ? e.message : e));
  process.exit(1);
});
