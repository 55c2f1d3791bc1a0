-- Corporate event calendar: earnings disclosure dates, lock-up expiries,
-- ex-dividend dates, new-share subscriptions and macro releases. `id` is
-- "{type}:{key}:{date}:{sha1 prefix}" and the key of insert-or-replace;
-- `payload` is a JSON object, `updated_at` UTC without zone.
CREATE TABLE IF NOT EXISTS events_calendar (
    id         VARCHAR NOT NULL PRIMARY KEY,
    type       VARCHAR NOT NULL,
    date       DATE    NOT NULL,
    time       VARCHAR,
    symbol     VARCHAR,
    title      VARCHAR NOT NULL,
    importance BIGINT,
    payload    VARCHAR,
    source     VARCHAR NOT NULL,
    updated_at TIMESTAMP
);
