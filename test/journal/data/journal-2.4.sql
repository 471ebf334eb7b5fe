-- A journal as an older client left it: metadata without the size, checksum,
-- hydration and creation-time columns, a blacklist without rename target,
-- category and request id, upload data without checksums, and no conflict,
-- pin-state, checksum-type or fingerprint tables. The version row is written
-- by the test.
CREATE TABLE metadata(phash INTEGER(8),pathlen INTEGER,path VARCHAR(4096),inode INTEGER,uid INTEGER,gid INTEGER,mode INTEGER,modtime INTEGER(8),type INTEGER,md5 VARCHAR(32),fileid VARCHAR(128),remotePerm VARCHAR(128),PRIMARY KEY(phash));
CREATE INDEX metadata_file_id ON metadata(fileid);
CREATE TABLE downloadinfo(path VARCHAR(4096),tmpfile VARCHAR(4096),etag VARCHAR(32),errorcount INTEGER,PRIMARY KEY(path));
CREATE TABLE uploadinfo(path VARCHAR(4096),chunk INTEGER,transferid INTEGER,errorcount INTEGER,size INTEGER(8),modtime INTEGER(8),PRIMARY KEY(path));
CREATE TABLE blacklist (path VARCHAR(4096),lastTryEtag VARCHAR[32],lastTryModtime INTEGER[8],retrycount INTEGER,errorstring VARCHAR[4096],lastTryTime INTEGER(8),ignoreDuration INTEGER(8),PRIMARY KEY(path));
CREATE TABLE async_poll(path VARCHAR(4096),modtime INTEGER(8),filesize BIGINT,pollpath VARCHAR(4096));
CREATE TABLE selectivesync (path VARCHAR(4096),type INTEGER);
CREATE TABLE version(major INTEGER(8),minor INTEGER(8),patch INTEGER(8),custom VARCHAR(256));

INSERT INTO metadata VALUES(-2945515776080496027,9,'Documents',1000,0,0,0,1600000000,2,'etag-docs','fileid-0','WDNVCK');
INSERT INTO metadata VALUES(578431557555962097,20,'Documents/report.txt',1001,0,0,0,1600000001,0,'etag-report','fileid-1','WDNVCK');
INSERT INTO metadata VALUES(3776608269981824659,17,'Documents/Archive',1002,0,0,0,1600000002,2,'etag-archive','fileid-2','WDNVCK');
INSERT INTO metadata VALUES(6258226236276479952,26,'Documents/Archive/2019.zip',1003,0,0,0,1600000003,0,'etag-zip','fileid-3','WDNVCK');
INSERT INTO metadata VALUES(7576729247159364634,6,'Photos',1004,0,0,0,1600000004,2,'etag-photos','fileid-4','WDNVCK');
INSERT INTO metadata VALUES(8518269444858272271,9,'readme.md',1005,0,0,0,1600000005,0,'etag-readme','fileid-5','WDNVCK');
INSERT INTO uploadinfo VALUES('readme.md',2,77,0,4096,1600000005);
INSERT INTO blacklist VALUES('Photos/broken.jpg','etag-broken',1600000006,3,'Server replied 500',1600000100,60);
