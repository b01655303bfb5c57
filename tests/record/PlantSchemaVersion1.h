#pragma once

// The plant database as updater-cli of version 1 made and wrote it, kept
// byte for byte: tables a later release must migrate, and the insert older
// stations go on sending.
inline constexpr const char* kVersion1SchemaSql = R"SQL(
SELECT pg_advisory_xact_lock(7387264001);
CREATE TABLE IF NOT EXISTS updater_schema (
    version integer NOT NULL
);
COMMENT ON TABLE updater_schema IS 'Version of the updater''s tables (one row); a later release migrates from it';
INSERT INTO updater_schema (version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM updater_schema);

-- One row per update, as the station's log holds it; "record" is the whole
-- log line, fields of later releases included.
CREATE TABLE IF NOT EXISTS updates (
    id          uuid PRIMARY KEY,
    start_time  timestamptz NOT NULL,
    end_time    timestamptz NOT NULL,
    host        text,
    port        text NOT NULL,
    device      text,
    usb_serial  text,
    file        text NOT NULL,
    file_size   bigint,
    sha256      text,
    outcome     text NOT NULL,
    exit_status integer NOT NULL,
    message     text,
    record      jsonb NOT NULL,
    received    timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS updates_usb_serial ON updates (usb_serial);
CREATE INDEX IF NOT EXISTS updates_sha256 ON updates (sha256);
CREATE INDEX IF NOT EXISTS updates_start_time ON updates (start_time);

-- The targets of an update, in the file's order.
CREATE TABLE IF NOT EXISTS update_targets (
    update_id   uuid NOT NULL REFERENCES updates (id) ON DELETE CASCADE,
    position    integer NOT NULL,
    target_id   integer,
    description text,
    bytes       bigint,
    outcome     text,
    PRIMARY KEY (update_id, position)
);

-- Per station (host) and hour: updates done, failed (neither updated nor
-- cancelled), cancelled, and the first-pass yield: of the devices whose first
-- update anywhere began in that hour, the share that it updated. A device is
-- known by its USB serial number; without one, each update is its own device.
CREATE OR REPLACE VIEW station_hourly AS
WITH attempts AS (
    SELECT host, start_time, outcome,
           row_number() OVER (PARTITION BY coalesce(usb_serial, id::text) ORDER BY start_time, id) AS attempt
    FROM updates
)
SELECT host,
       date_trunc('hour', start_time) AS hour,
       count(*) FILTER (WHERE outcome = 'updated') AS done,
       count(*) FILTER (WHERE outcome NOT IN ('updated', 'cancelled')) AS failed,
       count(*) FILTER (WHERE outcome = 'cancelled') AS cancelled,
       round(count(*) FILTER (WHERE attempt = 1 AND outcome = 'updated')::numeric
             / nullif(count(*) FILTER (WHERE attempt = 1), 0), 3) AS first_pass_yield
FROM attempts
GROUP BY host, date_trunc('hour', start_time);

-- Per update file (by its SHA-256): how many devices it updated, how many
-- updates were done and failed, and when.
CREATE OR REPLACE VIEW file_devices AS
SELECT sha256,
       min(file) AS file,
       count(DISTINCT coalesce(usb_serial, id::text)) FILTER (WHERE outcome = 'updated') AS devices_updated,
       count(*) FILTER (WHERE outcome = 'updated') AS done,
       count(*) FILTER (WHERE outcome NOT IN ('updated', 'cancelled')) AS failed,
       min(start_time) AS first_update,
       max(end_time) AS last_update
FROM updates
GROUP BY sha256;

-- Per device (USB serial number): its latest update, where and with what.
CREATE OR REPLACE VIEW device_last_update AS
SELECT DISTINCT ON (usb_serial)
       usb_serial, start_time, end_time, host, port, file, sha256, outcome, message, id
FROM updates
WHERE usb_serial IS NOT NULL
ORDER BY usb_serial, start_time DESC, id DESC;
)SQL";

// The version check of a station of version 1: it refuses more than 1.
inline constexpr const char* kVersion1VersionSql = "SELECT max(version) FROM updater_schema";

// $1: a JSON array of log lines.
inline constexpr const char* kVersion1InsertSql = R"SQL(
WITH batch AS (
    SELECT r, n FROM jsonb_array_elements($1::jsonb) WITH ORDINALITY AS b(r, n)
), added AS (
    INSERT INTO updates (id, start_time, end_time, host, port, device, usb_serial, file, file_size, sha256,
                         outcome, exit_status, message, record)
    SELECT (r->>'id')::uuid, (r->>'start')::timestamptz, (r->>'end')::timestamptz, r->>'host', r->>'port',
           r->>'device', r->>'usb_serial', r->>'file', (r->>'file_size')::bigint, r->>'sha256', r->>'outcome',
           (r->>'exit_status')::integer, r->>'message', r
    FROM batch ORDER BY n
    ON CONFLICT (id) DO NOTHING
    RETURNING id, record
), targets AS (
    INSERT INTO update_targets (update_id, position, target_id, description, bytes, outcome)
    SELECT a.id, t.n, (t.v->>'id')::integer, t.v->>'description', (t.v->>'bytes')::bigint, t.v->>'outcome'
    FROM added a,
         jsonb_array_elements(CASE WHEN jsonb_typeof(a.record->'targets') = 'array' THEN a.record->'targets'
                                   ELSE '[]'::jsonb END) WITH ORDINALITY AS t(v, n)
)
SELECT (SELECT count(*) FROM added),
       (SELECT string_agg(b.n::text, ',' ORDER BY b.n) FROM batch b
          JOIN updates u ON u.id = (b.r->>'id')::uuid
         WHERE u.record <> b.r)
)SQL";
