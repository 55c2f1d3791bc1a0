-- Alert rules and the alert event history.
-- Times are UTC ISO 8601 text to the second with "+00:00", so text order is
-- time order.

CREATE TABLE IF NOT EXISTS alerts (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  name          TEXT NOT NULL,
  type          TEXT NOT NULL CHECK (type IN ('price', 'indicator', 'signal', 'news', 'pm', 'strategy')),
  symbol        TEXT,
  rule          TEXT NOT NULL,              -- JSON object, every key of its type
  channels      TEXT NOT NULL,              -- JSON list of "mac", "feishu"
  cooldown_sec  INTEGER NOT NULL,
  enabled       INTEGER NOT NULL DEFAULT 1,
  last_fired_at TEXT,
  created_at    TEXT NOT NULL
);

-- Events of a deleted rule keep its id: the history stays as it was.
CREATE TABLE IF NOT EXISTS alert_events (
  id        INTEGER PRIMARY KEY AUTOINCREMENT,
  alert_id  INTEGER,
  fired_at  TEXT NOT NULL,
  title     TEXT NOT NULL,
  body      TEXT,
  payload   TEXT,
  delivered TEXT,
  read      INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS alert_events_fired ON alert_events (fired_at);
CREATE INDEX IF NOT EXISTS alert_events_unread ON alert_events (read) WHERE read = 0;
