-- Application state: user settings and the job list. Chart drawings and
-- layouts are added to this file by the chart module.

-- Values the user changed; every other key answers its built-in default.
CREATE TABLE settings (
  key        TEXT PRIMARY KEY,
  value      TEXT NOT NULL,   -- JSON, non-ASCII written as is
  updated_at TEXT NOT NULL    -- ISO 8601, UTC
);

-- Every job since the installation, so the job list survives a restart.
CREATE TABLE jobs (
  id          TEXT PRIMARY KEY,        -- 16 lower-case hex characters
  kind        TEXT NOT NULL,
  params      TEXT,                    -- JSON object, NULL when absent or empty
  status      TEXT NOT NULL CHECK (status IN ('queued', 'running', 'succeeded', 'failed', 'cancelled')),
  progress    REAL NOT NULL DEFAULT 0,
  message     TEXT,
  result      TEXT,                    -- JSON object, NULL when absent or empty
  error       TEXT,                    -- at most 500 characters
  created_at  TEXT NOT NULL,
  started_at  TEXT,
  finished_at TEXT
);
-- The list reads newest first, optionally by kind; the restart sweep and the
-- catch-up of the scheduler look jobs up by status.
CREATE INDEX jobs_created ON jobs (created_at);
CREATE INDEX jobs_kind_created ON jobs (kind, created_at);
CREATE INDEX jobs_status ON jobs (status);

-- The user's watchlist groups. Names are unique after trimming; the service
-- checks that (exact comparison) so the refusal carries its own message.
CREATE TABLE watchlist_groups (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  name       TEXT NOT NULL,
  sort       INTEGER NOT NULL DEFAULT 0,
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  created_at TEXT NOT NULL      -- ISO 8601, UTC
);
-- The one group that cannot be deleted; the service never creates another.
INSERT INTO watchlist_groups (name, sort, is_default, created_at)
  VALUES ('默认分组', 0, 1, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now'));

-- One row per group and symbol: the key is what keeps two simultaneous
-- additions of one symbol from creating two rows.
CREATE TABLE watchlist_items (
  group_id INTEGER NOT NULL REFERENCES watchlist_groups (id),
  symbol   TEXT NOT NULL,
  sort     INTEGER NOT NULL DEFAULT 0,
  note     TEXT,
  added_at TEXT NOT NULL,       -- ISO 8601, UTC
  PRIMARY KEY (group_id, symbol)
);
-- The sync jobs list every item symbol by group, then position.
CREATE INDEX watchlist_items_order ON watchlist_items (group_id, sort, added_at);
CREATE INDEX watchlist_items_symbol ON watchlist_items (symbol);

-- Manual chart drawings: one row per symbol holding its whole set.
CREATE TABLE drawings (
  symbol     TEXT PRIMARY KEY,
  overlays   TEXT NOT NULL,   -- JSON array of the drawings, non-ASCII written as is
  updated_at TEXT NOT NULL    -- ISO 8601, UTC with offset
);

-- Saved chart layouts; exactly one carries is_default = 1.
CREATE TABLE chart_layouts (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  name       TEXT NOT NULL,
  layout     TEXT NOT NULL,   -- JSON object of the layout body
  is_default INTEGER NOT NULL DEFAULT 0 CHECK (is_default IN (0, 1)),
  updated_at TEXT NOT NULL    -- ISO 8601, UTC with offset
);
