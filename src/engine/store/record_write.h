// Filling and changing records, and connecting records to sets: the calls a loader needs to
// build a database through the engine, in the engine's calling convention (db_enter first, the
// db_status left behind returned, errors reported through dberr_code).
//
// A record image ("recbuf") is a record's data area as it lies in its slot from the record's
// data offset: field f of the record is at recbuf[f.offset - data offset], record length - data
// offset bytes in all. Only field bytes are taken from an image; the set and member pointers
// that share the data area are never overwritten by these calls.
//
// Key maintenance: every call that changes field values keeps the key files in step. Keys that
// are not optional are always stored; an optional key is stored only while its bit in the
// record is set (creation leaves it clear). A unique key whose new value is already stored
// makes the call return DB_DUPLICATE (3) with nothing changed.
#pragma once

#include <cstdint>

#include "engine/io/db_global.h"

extern "C" {

// Creates a record of type rec (10000 + index) from the image recbuf.
// On success: 0; the record exists with the image's field values, its creation and update
// timestamps (timestamped types) are the file's counter, its non-optional keys (compound keys
// included) are stored, and it is the current record.
// On failure: DB_DUPLICATE when a unique key value is stored already; -3 invalid record type,
// -49 null image, -939 read-only, -31/-24 missing locks, -909 file full, or an I/O error. No
// slot stays allocated and no key stays stored; currency is unchanged.
int d_fillnew(int rec, const void* recbuf, int dbn);

// Reserves count never-used slots of the file of record type rec (10000 + index) for records
// stored in an order of the caller's (a loader placing members next to their owner): *first is
// the first of them, the next count - 1 follow it. They stay unused until d_fillnew_at fills
// them; the file's next slot moves past them at once.
// On failure: -3 invalid record type, -49 null pointer, -939 read-only, -909 file full.
int d_reserve(int rec, int64_t count, int64_t* first, int dbn);

// Creates a record as d_fillnew does, in the reserved slot slot of its type's file.
// On failure as d_fillnew, and -901 when the slot lies past the file's next slot or is in use
// (or deleted); a failed call leaves the slot unused.
int d_fillnew_at(int rec, const void* recbuf, int64_t slot, int dbn);

// Writes field fld (record index * 1000 + field index) of the current record from data: a
// character field of one dimension with strncpy semantics up to the field length (a shorter
// value is NUL-padded), any other field as its length in bytes.
// On success: 0; the field holds the value, its stored keys (the field's own, compound keys
// with it as a component, a group key containing it) are updated, and a timestamped record's
// update timestamp becomes the file's counter.
// On failure: DB_DUPLICATE (unique key value stored already), -7 no current record, -5 invalid
// field, -38 the field is not in the current record's type, -15 the field is a compound key,
// -49 null data, -939 read-only, or an I/O or key error. The record and its keys are unchanged.
int d_crwrite(int fld, const void* data, int dbn);

// Writes all fields of the current record from the image recbuf, with key maintenance as
// d_crwrite. On failure the record and its keys are unchanged.
int d_recwrite(const void* recbuf, int dbn);

// Connects the current record as a member of set (20000 + index) under the set's current owner,
// placed by the set's order: 'f' first, 'l' last, 'n' after the current member (first when there
// is none), 'a' / 'd' by the member type's sort fields (after members that sort equal).
// On success: 0; the linkage is updated (member pointer, neighbours, owner's count, first and
// last, and a timestamped set's stamp), the record becomes the set's current member and stays
// the current record.
// On failure: -7 no current record, -8 no current owner, -19 the record's type is no member of
// the set, -14 the record is connected already, -2 invalid set, -901 a broken member chain, or an
// I/O error; nothing is changed.
int d_connect(int set, int dbn);
}
