-- The engine database. Run whole on every open: every statement creates only
-- what is missing or inserts with OR IGNORE, so a second run changes nothing.
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY,
    applied_at INTEGER NOT NULL,
    description TEXT NOT NULL
);
INSERT OR IGNORE INTO schema_version (version, applied_at, description) VALUES
    (2, unixepoch(), 'files with generic field, tag, content and vector stores'),
    (3, unixepoch(), 'browsing: pages, marks, favicons, captures, apart from files'),
    (4, unixepoch(), 'words in every language: contentless segmented full-text indexes'),
    (5, unixepoch(), 'passages: text embedded a passage at a time'),
    (6, unixepoch(), 'kinds a person can define'),
    (7, unixepoch(), 'readings: how a page was read or a video watched'),
    (9, unixepoch(), 'names by file name, and folders once each'),
    (12, unixepoch(), 'a new row''s name entered without looking for an older entry'),
    (13, unixepoch(), 'files found by their address through the (device, uri) key alone'),
    (14, unixepoch(), 'the path rules a start last forgot files by, so an unchanged start need not match every path'),
    (15, unixepoch(), 'the schema and text rule the full-text indexes were last brought forward at, so an unchanged open need not walk them'),
    (16, unixepoch(), 'pictures, mail and recordings indexed apart, so the fact queues need not walk every file'),
    (17, unixepoch(), 'files no longer indexed by parent folder, which no query reads'),
    (19, unixepoch(), 'names and folders indexed by their trigrams without positions, which no query reads'),
    (20, unixepoch(), 'kinds told by the stored extension and folders cut by bytes, so a catalogue write need not walk its path');

CREATE TABLE IF NOT EXISTS devices (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    type TEXT NOT NULL,
    os TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    last_seen_at INTEGER NOT NULL,
    pubkey TEXT,
    is_current INTEGER DEFAULT 0
);

CREATE TABLE IF NOT EXISTS files (
    id TEXT PRIMARY KEY,
    device_id TEXT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,
    uri TEXT NOT NULL,
    path TEXT NOT NULL,
    parent_dir TEXT,
    filename TEXT NOT NULL,
    file_extension TEXT,
    mime_type TEXT,
    file_type TEXT NOT NULL,
    size_bytes INTEGER,
    content_hash TEXT,
    hash_algorithm TEXT DEFAULT 'blake3',
    created_at INTEGER,
    modified_at INTEGER,
    captured_at INTEGER,
    indexed_at INTEGER NOT NULL,
    last_scanned_at INTEGER,
    source TEXT NOT NULL,
    import_method TEXT,
    index_status TEXT NOT NULL DEFAULT 'pending',
    index_error TEXT,
    sync_state TEXT DEFAULT 'local',
    last_synced_at INTEGER,
    is_hidden INTEGER DEFAULT 0,
    is_public_repo INTEGER DEFAULT 0,
    repo_url TEXT,
    UNIQUE (device_id, uri)
);
CREATE INDEX IF NOT EXISTS idx_files_device ON files(device_id);
CREATE INDEX IF NOT EXISTS idx_files_type ON files(file_type);
CREATE INDEX IF NOT EXISTS idx_files_captured_at ON files(captured_at) WHERE captured_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_files_indexed_at ON files(indexed_at);
CREATE INDEX IF NOT EXISTS idx_files_hash ON files(content_hash) WHERE content_hash IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_files_pending ON files(index_status) WHERE index_status != 'indexed';
CREATE INDEX IF NOT EXISTS idx_files_filename ON files(filename COLLATE NOCASE);
-- The work queues walk this device's files newest first and stop at their batch.
CREATE INDEX IF NOT EXISTS idx_files_device_modified ON files(device_id, COALESCE(modified_at, 0));
-- Pictures, mail and recordings newest first, for the fact queues each pass
-- ends with: finding the few files of a kind by testing every row's ending
-- read every row of the catalogue, three times a start. Each condition is the
-- queue's, word for word and in its order, which is how SQLite picks the index.
-- Each is told by the stored extension (in any case, as the path's ending
-- is), and by the path's ending only for a row without one, such as ".jpg":
-- lowering each path's ending walked the whole path at every catalogue
-- write. Equalities rather than IN: in an index's condition SQLite builds an
-- IN list's table again for every row it writes.
CREATE INDEX IF NOT EXISTS idx_files_pictures ON files(device_id, COALESCE(modified_at, 0))
    WHERE (file_extension COLLATE NOCASE = 'jpg' OR file_extension COLLATE NOCASE = 'jpeg'
        OR file_extension COLLATE NOCASE = 'png' OR file_extension COLLATE NOCASE = 'webp'
        OR file_extension COLLATE NOCASE = 'bmp' OR file_extension COLLATE NOCASE = 'tif'
        OR file_extension COLLATE NOCASE = 'tiff' OR file_extension COLLATE NOCASE = 'gif'
        OR file_extension COLLATE NOCASE = 'heic' OR file_extension COLLATE NOCASE = 'heif'
        OR (file_extension IS NULL AND (lower(substr(COALESCE(path, uri), -4)) IN ('.jpg', '.png', '.bmp', '.tif', '.gif')
            OR lower(substr(COALESCE(path, uri), -5)) IN ('.jpeg', '.webp', '.tiff', '.heic', '.heif'))));
CREATE INDEX IF NOT EXISTS idx_files_mail ON files(device_id, COALESCE(modified_at, 0))
    WHERE (file_extension COLLATE NOCASE = 'eml' OR file_extension COLLATE NOCASE = 'emlx'
        OR (file_extension IS NULL AND (lower(substr(COALESCE(path, uri), -4)) IN ('.eml')
            OR lower(substr(COALESCE(path, uri), -5)) IN ('.emlx'))));
CREATE INDEX IF NOT EXISTS idx_files_recordings ON files(device_id, COALESCE(modified_at, 0))
    WHERE (file_extension COLLATE NOCASE = 'mp3' OR file_extension COLLATE NOCASE = 'm4a'
        OR file_extension COLLATE NOCASE = 'flac' OR file_extension COLLATE NOCASE = 'aac'
        OR file_extension COLLATE NOCASE = 'ogg' OR file_extension COLLATE NOCASE = 'wav'
        OR file_extension COLLATE NOCASE = 'wma' OR file_extension COLLATE NOCASE = 'mp4'
        OR file_extension COLLATE NOCASE = 'mov' OR file_extension COLLATE NOCASE = 'avi'
        OR file_extension COLLATE NOCASE = 'mkv' OR file_extension COLLATE NOCASE = 'webm'
        OR file_extension COLLATE NOCASE = 'flv' OR file_extension COLLATE NOCASE = 'wmv'
        OR file_extension COLLATE NOCASE = 'm4v' OR file_extension COLLATE NOCASE = 'mpg'
        OR file_extension COLLATE NOCASE = 'mpeg' OR file_extension COLLATE NOCASE = '3gp'
        OR (file_extension IS NULL AND (lower(substr(COALESCE(path, uri), -4)) IN ('.mp3', '.m4a', '.aac', '.ogg', '.wav',
                '.wma', '.mp4', '.mov', '.avi', '.mkv', '.flv', '.wmv', '.m4v', '.mpg', '.3gp')
            OR lower(substr(COALESCE(path, uri), -5)) IN ('.flac', '.webm', '.mpeg'))));
-- A file is found by its address through UNIQUE (device_id, uri): every row
-- this engine writes has path = uri. An index of COALESCE(path, uri) kept the
-- same entries a second time, one more b-tree for every catalogue write.
DROP INDEX IF EXISTS idx_files_device_address;
-- No query compares parent_dir itself (the dashboard groups by an expression
-- of it, which its index cannot serve, and searches by folder read
-- idx_files_folder), yet every catalogue write kept the whole folder path a
-- second time in its own b-tree.
DROP INDEX IF EXISTS idx_files_parent_dir;

-- Names by their three-character pieces, so the name arm finds a word inside
-- names without reading every row; rowid = files.rowid. A name needs no text
-- rule, so triggers keep it in step. A row that INSERT OR REPLACE takes away
-- fires the delete trigger too: every writer's connection turns recursive
-- triggers on. So a new rowid has no entry, and the insert trigger writes its
-- entry without deleting first (an older database's trigger did; the open
-- replaces it once). The index only narrows the rows a LIKE then decides on,
-- so it keeps no positions (detail = none): a term is looked up as all of its
-- trigrams, and each catalogue write stores far less for each name (an older
-- database's indexes are rebuilt once, on its next open).
CREATE VIRTUAL TABLE IF NOT EXISTS file_names_fts USING fts5(
    filename,
    content = '', contentless_delete = 1, tokenize = 'trigram', detail = none
);
-- A file's folder is its path less the file name (the whole path when it does
-- not end in "/" and the name). Files share folders, so each folder's pieces
-- are written once, not once per file; a word without "/" that is in a path
-- is then in the file's name or in its folder. The expression is the same
-- in the index, the triggers and text_index::file_folder, so that a search
-- by folder reads this index; the column has no type, as the expression has
-- none, or comparing the two could not use it. It cuts the path as bytes, the
-- same folder for a UTF-8 path: counting characters walked the whole path,
-- several times at every catalogue write. The triggers skip a known folder by
-- ON CONFLICT DO NOTHING, which the statement that fires them (INSERT OR
-- REPLACE, an upsert) leaves alone, where it would override INSERT OR IGNORE;
-- looking first by a SELECT of file_folders made SQLite stage each insert in
-- a table of its own.
CREATE TABLE IF NOT EXISTS file_folders (folder PRIMARY KEY);
CREATE VIRTUAL TABLE IF NOT EXISTS folder_names_fts USING fts5(
    folder,
    content = '', contentless_delete = 1, tokenize = 'trigram', detail = none
);
CREATE INDEX IF NOT EXISTS idx_files_folder ON files(CASE WHEN substr(CAST(path AS BLOB), -length(CAST(filename AS BLOB)) - 1) = CAST('/' || filename AS BLOB) THEN CAST(substr(CAST(path AS BLOB), 1, length(CAST(path AS BLOB)) - length(CAST(filename AS BLOB))) AS TEXT) ELSE path END);
CREATE TRIGGER IF NOT EXISTS file_names_fts_ai AFTER INSERT ON files BEGIN
    INSERT INTO file_names_fts (rowid, filename) VALUES (new.rowid, new.filename);
    INSERT INTO file_folders (folder) VALUES (CASE WHEN substr(CAST(new.path AS BLOB), -length(CAST(new.filename AS BLOB)) - 1) = CAST('/' || new.filename AS BLOB) THEN CAST(substr(CAST(new.path AS BLOB), 1, length(CAST(new.path AS BLOB)) - length(CAST(new.filename AS BLOB))) AS TEXT) ELSE new.path END) ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER IF NOT EXISTS file_names_fts_au AFTER UPDATE OF filename, path ON files BEGIN
    DELETE FROM file_names_fts WHERE rowid = old.rowid;
    INSERT INTO file_names_fts (rowid, filename) VALUES (new.rowid, new.filename);
    INSERT INTO file_folders (folder) VALUES (CASE WHEN substr(CAST(new.path AS BLOB), -length(CAST(new.filename AS BLOB)) - 1) = CAST('/' || new.filename AS BLOB) THEN CAST(substr(CAST(new.path AS BLOB), 1, length(CAST(new.path AS BLOB)) - length(CAST(new.filename AS BLOB))) AS TEXT) ELSE new.path END) ON CONFLICT DO NOTHING;
END;
CREATE TRIGGER IF NOT EXISTS file_names_fts_ad AFTER DELETE ON files BEGIN
    DELETE FROM file_names_fts WHERE rowid = old.rowid;
END;
CREATE TRIGGER IF NOT EXISTS folder_names_fts_ai AFTER INSERT ON file_folders BEGIN
    INSERT INTO folder_names_fts (rowid, folder) VALUES (new.rowid, new.folder);
END;
CREATE TRIGGER IF NOT EXISTS folder_names_fts_ad AFTER DELETE ON file_folders BEGIN
    DELETE FROM folder_names_fts WHERE rowid = old.rowid;
END;

-- Scalars: exactly one of value_text / value_num is filled.
CREATE TABLE IF NOT EXISTS file_fields (
    file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    key TEXT NOT NULL,
    value_text TEXT,
    value_num REAL,
    confidence REAL,
    extractor TEXT,
    PRIMARY KEY (file_id, key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_fields_text ON file_fields(key, value_text) WHERE value_text IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_fields_num ON file_fields(key, value_num) WHERE value_num IS NOT NULL;

CREATE TABLE IF NOT EXISTS tag_defs (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    family TEXT,
    is_system INTEGER NOT NULL DEFAULT 0,
    color TEXT,
    description TEXT,
    created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tag_defs_family ON tag_defs(family) WHERE family IS NOT NULL;

CREATE TABLE IF NOT EXISTS file_tags (
    file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    tag_id INTEGER NOT NULL REFERENCES tag_defs(id) ON DELETE CASCADE,
    source TEXT NOT NULL CHECK (source IN ('system', 'user')),
    confidence REAL,
    extractor TEXT,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (file_id, tag_id, source)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_file_tags_tag ON file_tags(tag_id, source);

CREATE VIEW IF NOT EXISTS file_tags_view AS
    SELECT ft.file_id, td.name AS tag, td.family, td.is_system, td.color,
           ft.source, ft.confidence, ft.extractor, ft.created_at
    FROM file_tags ft JOIN tag_defs td ON td.id = ft.tag_id;

INSERT OR IGNORE INTO tag_defs (name, family, is_system, description, created_at) VALUES
    ('kind:receipt', 'kind', 1, 'Proof of a completed purchase', unixepoch()),
    ('kind:invoice', 'kind', 1, 'Request for payment; not yet proof of payment', unixepoch()),
    ('kind:statement', 'kind', 1, 'Bank or card statement covering a period', unixepoch()),
    ('kind:id_card', 'kind', 1, 'Government or institutional identity document', unixepoch()),
    ('kind:passport', 'kind', 1, 'Passport data page', unixepoch()),
    ('kind:drivers_license', 'kind', 1, 'Driving licence', unixepoch()),
    ('kind:credit_card', 'kind', 1, 'Payment card face', unixepoch()),
    ('kind:business_card', 'kind', 1, 'Contact card for a person or company', unixepoch()),
    ('kind:contract', 'kind', 1, 'Agreement between parties', unixepoch()),
    ('kind:book', 'kind', 1, 'Long-form publication (ebook or scanned book)', unixepoch()),
    ('kind:article', 'kind', 1, 'Article, paper, or blog post', unixepoch()),
    ('kind:resume', 'kind', 1, 'CV or resume', unixepoch()),
    ('kind:form', 'kind', 1, 'Blank or filled form', unixepoch()),
    ('kind:ticket', 'kind', 1, 'Event or travel ticket', unixepoch()),
    ('kind:boarding_pass', 'kind', 1, 'Airline boarding pass', unixepoch()),
    ('kind:menu', 'kind', 1, 'Restaurant or service menu', unixepoch()),
    ('kind:screenshot', 'kind', 1, 'Capture of a screen (content, not acquisition)', unixepoch()),
    ('kind:handwriting', 'kind', 1, 'Predominantly handwritten content', unixepoch()),
    ('kind:document', 'kind', 1, 'Text-bearing document with no more specific kind', unixepoch()),
    ('origin:camera', 'origin', 1, 'Photographed with a device camera', unixepoch()),
    ('origin:screenshot', 'origin', 1, 'Captured from a screen', unixepoch()),
    ('origin:scan', 'origin', 1, 'Flatbed or document scanner', unixepoch()),
    ('origin:born_digital', 'origin', 1, 'Never existed on paper (e-receipt, ebook)', unixepoch()),
    ('origin:download', 'origin', 1, 'Fetched from the web', unixepoch());

CREATE TABLE IF NOT EXISTS kinds (
    tag_id INTEGER PRIMARY KEY REFERENCES tag_defs(id) ON DELETE CASCADE,
    label TEXT NOT NULL,
    label_zh TEXT,
    parent TEXT,
    origin TEXT NOT NULL CHECK (origin IN ('catalog', 'person')),
    created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS kind_examples (
    tag_id INTEGER NOT NULL REFERENCES tag_defs(id) ON DELETE CASCADE,
    model_name TEXT NOT NULL,
    seq INTEGER NOT NULL,
    role TEXT NOT NULL CHECK (role IN ('example', 'name', 'kept', 'turned_away')),
    file_id TEXT,
    text TEXT,
    vector BLOB NOT NULL,
    dimensions INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    PRIMARY KEY (tag_id, model_name, seq)
) WITHOUT ROWID;
-- Questions read the name rows of one model on every search; this keeps them
-- from walking every example's vector to find and count them.
CREATE INDEX IF NOT EXISTS idx_kind_examples_role ON kind_examples(model_name, role, tag_id, created_at);

CREATE TABLE IF NOT EXISTS file_content (
    file_id TEXT PRIMARY KEY REFERENCES files(id) ON DELETE CASCADE,
    full_text TEXT,
    preview_text TEXT,
    doc_title TEXT,
    doc_author TEXT,
    extraction_type TEXT NOT NULL,
    ocr_engine TEXT,
    ocr_confidence REAL,
    ocr_blocks TEXT,
    indexed_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_content_extraction ON file_content(extraction_type);
-- How each file was read. These columns lie behind the text in a row, so
-- reading them from the table walks every page of a long text: questions
-- about many files read them from here (INDEXED BY, as SQLite would pick the
-- primary key's index and then the row).
CREATE INDEX IF NOT EXISTS idx_content_reading ON file_content(file_id, extraction_type, ocr_engine, ocr_confidence);
-- When each text was read, for the queues that compare it with a vector's
-- time without walking the text that lies before it in the row.
CREATE INDEX IF NOT EXISTS idx_content_indexed ON file_content(file_id, indexed_at);
-- How and when each text was read, in that order, for the start-up steps:
-- each start asks only the rows read before a cutoff, and tells recognised
-- texts from the rest, without walking a single text.
CREATE INDEX IF NOT EXISTS idx_content_read_when ON file_content(indexed_at, extraction_type, ocr_engine);
-- The files whose text is blank, so that asking whether a file has text
-- never loads a text of megabytes; search's unread checks spell the same
-- condition word for word, which is how SQLite picks this index.
CREATE INDEX IF NOT EXISTS idx_content_blank ON file_content(file_id)
    WHERE TRIM(COALESCE(full_text, ''), char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, 8232, 8233, 8239, 8287, 12288)) = '';

-- Contentless: the writer segments the text and writes the entry itself
-- (a trigger cannot segment); rowid = file_content.rowid. The prefix lists
-- are text_index::file_content_fts.prefix, word for word.
CREATE VIRTUAL TABLE IF NOT EXISTS file_content_fts USING fts5(
    full_text, doc_title, doc_author,
    content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 1', prefix = '4 5'
);
CREATE TRIGGER IF NOT EXISTS file_content_fts_ad AFTER DELETE ON file_content BEGIN
    DELETE FROM file_content_fts WHERE rowid = old.rowid;
END;

CREATE TABLE IF NOT EXISTS embeddings (
    file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    model_name TEXT NOT NULL,
    model_version TEXT NOT NULL,
    vector BLOB NOT NULL,
    dimensions INTEGER NOT NULL,
    use_case TEXT NOT NULL,
    indexed_at INTEGER NOT NULL,
    PRIMARY KEY (file_id, model_name)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_embeddings_model ON embeddings(model_name, use_case);

CREATE TABLE IF NOT EXISTS passages (
    file_id TEXT NOT NULL REFERENCES files(id) ON DELETE CASCADE,
    model_name TEXT NOT NULL,
    seq INTEGER NOT NULL,
    char_start INTEGER NOT NULL,
    char_end INTEGER NOT NULL,
    vector BLOB NOT NULL,
    dimensions INTEGER NOT NULL,
    indexed_at INTEGER NOT NULL,
    PRIMARY KEY (file_id, model_name, seq)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_passages_model ON passages(model_name);

-- Browsing: kept apart from files.
CREATE TABLE IF NOT EXISTS pages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    url TEXT UNIQUE NOT NULL,
    title TEXT NOT NULL DEFAULT '',
    domain TEXT NOT NULL DEFAULT '',
    snippet TEXT NOT NULL DEFAULT '',
    content_path TEXT NOT NULL DEFAULT '',
    word_count INTEGER NOT NULL DEFAULT 0,
    indexed_at INTEGER NOT NULL,
    format TEXT NOT NULL DEFAULT 'markdown'
);
CREATE INDEX IF NOT EXISTS idx_pages_indexed_at ON pages(indexed_at);
CREATE INDEX IF NOT EXISTS idx_pages_domain ON pages(domain);

CREATE VIRTUAL TABLE IF NOT EXISTS pages_fts USING fts5(
    title, content,
    content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 1'
);
CREATE TRIGGER IF NOT EXISTS pages_fts_ad AFTER DELETE ON pages BEGIN
    DELETE FROM pages_fts WHERE rowid = old.id;
END;

CREATE TABLE IF NOT EXISTS marks (
    id TEXT PRIMARY KEY,
    page_url TEXT NOT NULL REFERENCES pages(url) ON DELETE CASCADE,
    motivation TEXT NOT NULL,
    body TEXT NOT NULL DEFAULT '',
    selector TEXT NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_marks_page ON marks(page_url);
CREATE INDEX IF NOT EXISTS idx_marks_motivation ON marks(motivation, created_at);

CREATE VIRTUAL TABLE IF NOT EXISTS marks_fts USING fts5(
    body,
    content = '', contentless_delete = 1, tokenize = 'unicode61 remove_diacritics 1'
);
CREATE TRIGGER IF NOT EXISTS marks_fts_ad AFTER DELETE ON marks BEGIN
    DELETE FROM marks_fts WHERE rowid = old.rowid;
END;

CREATE TABLE IF NOT EXISTS readings (
    page_url TEXT PRIMARY KEY REFERENCES pages(url) ON DELETE CASCADE,
    kind TEXT NOT NULL DEFAULT 'page',
    seconds INTEGER NOT NULL DEFAULT 0,
    visits INTEGER NOT NULL DEFAULT 1,
    duration INTEGER NOT NULL DEFAULT 0,
    position INTEGER NOT NULL DEFAULT 0,
    channel TEXT NOT NULL DEFAULT '',
    first_at INTEGER NOT NULL,
    last_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_readings_last_at ON readings(last_at);

CREATE TABLE IF NOT EXISTS favicons (
    domain TEXT PRIMARY KEY,
    mime TEXT NOT NULL,
    data BLOB NOT NULL,
    updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS captures (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dir TEXT UNIQUE NOT NULL,
    page_url TEXT NOT NULL DEFAULT '',
    title TEXT NOT NULL DEFAULT '',
    playable_path TEXT NOT NULL DEFAULT '',
    started_at INTEGER NOT NULL DEFAULT 0,
    finished_at INTEGER NOT NULL DEFAULT 0,
    total_bytes INTEGER NOT NULL DEFAULT 0,
    segment_count INTEGER NOT NULL DEFAULT 0,
    kinds TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_captures_finished_at ON captures(finished_at);
CREATE INDEX IF NOT EXISTS idx_captures_page_url ON captures(page_url);

-- A digest of the path rules (scanner::util::path_rules_text) by which a
-- start last forgot the files it no longer reads, with no never-read place
-- held; none while a place is held or after a pass that did not finish.
CREATE TABLE IF NOT EXISTS forgetting_rules (
    device_id TEXT PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,
    digest TEXT NOT NULL
);

-- The schema cookie and text rule (the schema_version and user_version
-- pragmas) the full-text indexes were last brought forward at: one row, none
-- before the first pass. While both stay so, every writer has kept the indexes in
-- step (a start after a death mends them), and an open does not walk them.
CREATE TABLE IF NOT EXISTS text_index_forward (
    schema_cookie INTEGER NOT NULL,
    text_rule INTEGER NOT NULL
);

-- A clean stop's time, written last before the stop's checkpoint and taken
-- by the next start: a start that finds none follows a death.
CREATE TABLE IF NOT EXISTS clean_stops (
    stopped_at INTEGER NOT NULL
);
