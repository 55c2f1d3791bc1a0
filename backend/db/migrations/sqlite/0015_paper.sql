-- Paper trading of frozen strategy versions: one account per version, the
-- orders the simulation decided day by day, the holdings after the last
-- written day, and one equity row per version and written day.
CREATE TABLE IF NOT EXISTS paper_accounts (
  version_id INTEGER PRIMARY KEY,
  start_date TEXT NOT NULL,
  cash REAL NOT NULL,
  equity REAL NOT NULL,
  updated_at TEXT NOT NULL,
  initial_cash REAL NOT NULL,
  last_date TEXT,
  deviation_alert INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS paper_orders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version_id INTEGER NOT NULL,
  signal_date TEXT NOT NULL,
  symbol TEXT NOT NULL,
  side TEXT NOT NULL CHECK (side IN ('entry', 'exit')),
  status TEXT NOT NULL CHECK (status IN ('pending', 'filled', 'rejected')),
  reason TEXT,
  exec_date TEXT,
  qty REAL,
  price REAL
);
CREATE INDEX IF NOT EXISTS paper_orders_version ON paper_orders (version_id, signal_date);

CREATE TABLE IF NOT EXISTS paper_positions (
  version_id INTEGER NOT NULL,
  symbol TEXT NOT NULL,
  qty REAL NOT NULL,
  avg_cost REAL NOT NULL,
  entry_date TEXT NOT NULL,
  PRIMARY KEY (version_id, symbol)
);

CREATE TABLE IF NOT EXISTS paper_equity (
  version_id INTEGER NOT NULL,
  date TEXT NOT NULL,
  equity REAL NOT NULL,
  cash REAL NOT NULL,
  PRIMARY KEY (version_id, date)
);
