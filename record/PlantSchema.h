#pragma once

// The plant database's tables and views as version 1 made them; the steps of
// kPlantMigrationSql bring them to kPlantSchemaVersion. Each is run as one
// implicit transaction under one advisory lock; every statement may run
// again. The README's "Plant-wide record" shows queries on the views.
inline constexpr const char* kPlantSchemaSql = R"SQL(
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

// The steps from version n to n + 1, in order: kPlantMigrationSql[n - 1].
// Each leaves updater_schema.version alone, since programs of version 1 refuse
// tables whose version is newer than theirs: a step older stations can still
// write after raises revision only.
inline constexpr const char* kPlantMigrationSql[] = {
    // 1 to 2: who signed the file sent. The columns follow from "record", so
    // the rows of any station (one of version 1 names none of them) and those
    // stored before have them.
    R"SQL(
SELECT pg_advisory_xact_lock(7387264001);
ALTER TABLE updater_schema ADD COLUMN IF NOT EXISTS revision integer;
COMMENT ON TABLE updater_schema IS 'Versions of the updater''s tables (one row)';
COMMENT ON COLUMN updater_schema.version IS 'The oldest version of the tables whose programs may write these (they refuse a newer one)';
COMMENT ON COLUMN updater_schema.revision IS 'The version of the tables as they are (null: 1); a later release migrates from it';

-- signed: true when the file sent was signed by a trusted key, false when
-- the record names no signature (sent unsigned as the station trusted no key,
-- or refused before it was sent), null for a record of a release before
-- signatures (not known).
ALTER TABLE updates
    ADD COLUMN IF NOT EXISTS signed boolean GENERATED ALWAYS AS (
        CASE jsonb_typeof(record->'signature') WHEN 'object' THEN true WHEN 'null' THEN false END) STORED,
    ADD COLUMN IF NOT EXISTS signature_key_id text GENERATED ALWAYS AS (record->'signature'->>'key_id') STORED,
    ADD COLUMN IF NOT EXISTS signature_comment text GENERATED ALWAYS AS (record->'signature'->>'comment') STORED;

-- One row per update that put a file on a device (a target took bytes of it)
-- without a trusted signature: sent unsigned (signed false) or by a release
-- before signatures (signed null). A file refused for its signature never
-- reached the device and is not here.
CREATE OR REPLACE VIEW unsigned_updates AS
SELECT u.start_time, u.host, u.port, u.usb_serial, u.file, u.sha256, u.outcome, u.signed, u.id
FROM updates u
WHERE u.signed IS NOT TRUE
  AND EXISTS (SELECT 1 FROM update_targets t WHERE t.update_id = u.id AND t.bytes > 0);

UPDATE updater_schema SET revision = 2 WHERE coalesce(revision, version) < 2;
)SQL",
};

// One batch of records: $1 is a JSON array of log lines. Targets go in only
// with an update that is new, so a record sent again changes nothing. Gives
// how many went in and the positions (from 1, comma-separated, or null) of
// those whose id the table held before with another record: the statement
// sees the table as it was before it, so its own rows are not among them.
inline constexpr const char* kPlantInsertSql = R"SQL(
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
