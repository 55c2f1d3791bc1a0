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
