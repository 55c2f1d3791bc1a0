-- The sell-put pool and the wheel ledger.

-- Underlyings the user wants to sell puts on; the limits are shown, not used
-- by the screen. added_at: ISO 8601 UTC of the first addition.
CREATE TABLE IF NOT EXISTS sellput_pool (
  symbol        TEXT PRIMARY KEY,
  max_contracts INTEGER CHECK (max_contracts IS NULL OR max_contracts >= 1),
  max_capital   REAL CHECK (max_capital IS NULL OR max_capital > 0),
  note          TEXT,
  added_at      TEXT NOT NULL
);

-- Wheel cycles on one underlying; summaries are recomputed from the legs.
CREATE TABLE IF NOT EXISTS wheel_cycles (
  id         INTEGER PRIMARY KEY,
  symbol     TEXT NOT NULL,
  status     TEXT NOT NULL CHECK (status IN ('open', 'closed')),
  started_at TEXT NOT NULL,   -- YYYY-MM-DD
  closed_at  TEXT,
  note       TEXT
);

CREATE TABLE IF NOT EXISTS wheel_legs (
  id       INTEGER PRIMARY KEY,
  cycle_id INTEGER NOT NULL REFERENCES wheel_cycles (id),
  type     TEXT NOT NULL,
  date     TEXT NOT NULL,     -- YYYY-MM-DD
  contract TEXT,
  strike   REAL CHECK (strike IS NULL OR strike > 0),
  expiry   TEXT,
  qty      REAL NOT NULL,
  price    REAL NOT NULL DEFAULT 0,
  fees     REAL NOT NULL DEFAULT 0,
  note     TEXT
);
CREATE INDEX IF NOT EXISTS wheel_legs_cycle ON wheel_legs (cycle_id, date, id);
