-- Fetch statistics per data-source capability and implementation, kept
-- across restarts so that refusal cool-downs survive them.
CREATE TABLE source_stats (
  capability      TEXT NOT NULL,
  impl_id         TEXT NOT NULL,
  last_success_at TEXT,             -- ISO 8601, UTC
  last_rows       INTEGER,
  last_ms         REAL,
  last_error      TEXT,
  last_error_at   TEXT,             -- ISO 8601, UTC
  calls           INTEGER NOT NULL DEFAULT 0,  -- counted in the run that last wrote the row
  failures        INTEGER NOT NULL DEFAULT 0,
  updated_at      TEXT NOT NULL,
  PRIMARY KEY (capability, impl_id)
);
