-- Saved strategies and their backtest runs.
CREATE TABLE IF NOT EXISTS strategies (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  mode TEXT NOT NULL,
  definition TEXT,
  code TEXT,
  settings TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS backtest_runs (
  id TEXT PRIMARY KEY,
  strategy_id INTEGER,
  version_id INTEGER,
  kind TEXT NOT NULL,
  settings TEXT NOT NULL,
  status TEXT NOT NULL,
  job_id TEXT,
  created_at TEXT NOT NULL,
  finished_at TEXT,
  metrics TEXT,
  warnings TEXT,
  -- The strategy as run. SQLite cannot add a column only when it is
  -- missing, and a filled placeholder may be applied twice, so the column is
  -- created with its table rather than added by the next file.
  strategy_snapshot TEXT
);
CREATE INDEX IF NOT EXISTS backtest_runs_strategy ON backtest_runs (strategy_id, created_at);
CREATE INDEX IF NOT EXISTS backtest_runs_created ON backtest_runs (created_at);

CREATE TABLE IF NOT EXISTS strategy_versions (
  id INTEGER PRIMARY KEY,
  strategy_id INTEGER NOT NULL,
  version INTEGER NOT NULL,
  snapshot TEXT NOT NULL,
  code_hash TEXT,
  backtest_run_id TEXT NOT NULL,
  frozen_at TEXT NOT NULL,
  note TEXT,
  paper_enabled INTEGER NOT NULL DEFAULT 1,
  push_enabled INTEGER NOT NULL DEFAULT 0,
  UNIQUE (strategy_id, version)
);
CREATE INDEX IF NOT EXISTS strategy_versions_run ON strategy_versions (backtest_run_id);
