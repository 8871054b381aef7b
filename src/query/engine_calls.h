// The engine calls the catalogue makes to open and close the session, in one place.
#pragma once

int engine_open(const char* names, const char* mode);
int engine_dbuserid(const char* id);
int engine_renfile(const char* dbname, int fno, const char* newname);
int engine_close();
void engine_clrfile(int fno);
void engine_dio_close(int fno);
