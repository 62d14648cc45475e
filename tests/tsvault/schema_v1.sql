-- The archive schema as release 1 created it, kept to test the migration of a real v1 archive.
CREATE TABLE tsvault_version (version integer NOT NULL);
CREATE TABLE ts_source (
 source_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
 source_name text NOT NULL,
 endpoint text NOT NULL,
 status text NOT NULL,
 protocol text NOT NULL,
 source_type text,
 interval_msec integer,
 description json NOT NULL DEFAULT '{}');
CREATE INDEX ts_source_by_name ON ts_source (source_name);
CREATE TABLE ts_tag (
 tag_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
 tag_name text NOT NULL UNIQUE,
 source_id bigint REFERENCES ts_source,
 source_tagname text NOT NULL);
CREATE TABLE ts_value (
 tag_id bigint NOT NULL REFERENCES ts_tag,
 time timestamptz NOT NULL,
 value double precision NOT NULL,
 PRIMARY KEY (tag_id, time));
INSERT INTO tsvault_version (version) VALUES (1);
