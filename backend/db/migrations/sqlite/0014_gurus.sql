-- Tracked investors: US institutions by SEC CIK (kind us13f, key the 10-digit
-- CIK) and mainland float-holder name keywords (kind cn_holder).
CREATE TABLE IF NOT EXISTS gurus (
    id      INTEGER PRIMARY KEY,
    kind    TEXT NOT NULL,
    name    TEXT NOT NULL,
    key     TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    UNIQUE (kind, key)
);
