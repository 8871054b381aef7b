/*
 * staff_changes: an application program that changes the sample database through liborvandel.
 *
 * It opens the database shared, and in transactions hires employees into a department, moves
 * employees between departments and gives a department a raise. Every transaction locks what it
 * changes, and either commits whole or, when something fails, is aborted and leaves nothing
 * behind; a process that is killed after the commit point has its transaction completed by the
 * next open of the database.
 *
 *   staff_changes [ROUNDS]        run in the folder of the sample database (default 3 rounds)
 *
 * Environment: DBUSERID (the user id; each running copy needs its own), LOCKMGR (the lock-table
 * file) and SMLM_START_MARKER (the service start marker) as described in the README.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "orvandel.h"

/* Record types, fields (record index * 1000 + field index) and sets of samples/sample.ddl. */
enum {
    DEPARTMENT = 10001,
    EMPLOYEE = 10002,
    DEPT_CODE = 1000,
    EMP_NO = 2000,
    SALARY = 2005,
    STAFF = 20001
};

/* The employee record's fields as they lie in its record image (d_fillnew), from emp_no on. */
#pragma pack(push, 1)
struct employee {
    int32_t emp_no;
    char surname[24];
    char first_name[16];
    char grade;
    int32_t hired; /* yyyymmdd */
    double salary;
    struct {
        char street[32];
        char city[24];
        char postcode[10];
    } address;
};
#pragma pack(pop)

static const char* const departments[] = {"ENG", "SALES", "MKT"};

static int failed(const char* what) {
    fprintf(stderr, "staff_changes: %s failed with status %d\n", what, db_status);
    if (d_trabort() != 0 && db_status != DBE_NO_TRANSACTION) return 1;
    return 1;
}

/* Write locks on employees and departments and on the staff set, inside a transaction. */
static int lock_staff(void) {
    LockListElement list[3];
    memset(list, 0, sizeof list);
    list[0].item = EMPLOYEE;
    list[0].type = 'w';
    list[1].item = DEPARTMENT;
    list[1].type = 'w';
    list[2].item = STAFF;
    list[2].type = 'w';
    return d_lock(3, list, -1);
}

static int find_department(const char* code) {
    char key[6];
    memset(key, 0, sizeof key);
    strncpy(key, code, sizeof key - 1);
    return d_keyfind(DEPT_CODE, key, -1);
}

static int hire(const char* surname, const char* first_name, const char* dept) {
    struct employee e;
    unsigned char image[256];
    int32_t last = 0;
    if (d_trbegin("hire") != 0) return failed("d_trbegin");
    if (lock_staff() != 0) return failed("locking");
    if (d_keylast(EMP_NO, -1) == 0 && d_crread(EMP_NO, &last, -1) != 0) return failed("d_crread");
    memset(&e, 0, sizeof e);
    e.emp_no = last + 1;
    strncpy(e.surname, surname, sizeof e.surname - 1);
    strncpy(e.first_name, first_name, sizeof e.first_name - 1);
    e.grade = 'A';
    e.hired = 20260101;
    e.salary = 41000.0;
    memset(image, 0, sizeof image);
    memcpy(image, &e, sizeof e);
    if (find_department(dept) != 0) return failed("finding the department");
    if (d_setor(STAFF, -1) != 0) return failed("d_setor");
    if (d_fillnew(EMPLOYEE, image, -1) != 0) return failed("d_fillnew");
    if (d_connect(STAFF, -1) != 0) return failed("d_connect");
    if (d_trend() != 0) return failed("d_trend");
    printf("hired %s %s as employee %d in %s\n", first_name, surname, (int)e.emp_no, dept);
    return 0;
}

static int move(int32_t emp_no, const char* dept) {
    DB_ADDR emp;
    if (d_trbegin("move") != 0) return failed("d_trbegin");
    if (lock_staff() != 0) return failed("locking");
    if (d_keyfind(EMP_NO, &emp_no, -1) != 0) return failed("finding the employee");
    if (d_crget(&emp, -1) != 0) return failed("d_crget");
    if (d_disconnect(STAFF, -1) != 0 && db_status != DBE_NOT_CONNECTED)
        return failed("d_disconnect");
    if (find_department(dept) != 0) return failed("finding the department");
    if (d_setor(STAFF, -1) != 0) return failed("d_setor");
    if (d_crset(&emp, -1) != 0) return failed("d_crset");
    if (d_connect(STAFF, -1) != 0) return failed("d_connect");
    if (d_trend() != 0) return failed("d_trend");
    printf("moved employee %d to %s\n", (int)emp_no, dept);
    return 0;
}

static int raise_salaries(const char* dept, double percent) {
    int count = 0;
    int rc;
    if (d_trbegin("raise") != 0) return failed("d_trbegin");
    if (lock_staff() != 0) return failed("locking");
    if (find_department(dept) != 0) return failed("finding the department");
    if (d_setor(STAFF, -1) != 0) return failed("d_setor");
    for (rc = d_findfm(STAFF, -1); rc == DB_OKAY; rc = d_findnm(STAFF, -1)) {
        double salary;
        if (d_crread(SALARY, &salary, -1) != 0) return failed("d_crread");
        salary = salary * (100.0 + percent) / 100.0;
        if (d_crwrite(SALARY, &salary, -1) != 0) return failed("d_crwrite");
        count++;
    }
    if (rc != DB_END_OF_SET) return failed("walking the staff");
    if (d_trend() != 0) return failed("d_trend");
    printf("raised %d salaries in %s by %.1f%%\n", count, dept, percent);
    return 0;
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    int round;
    if (d_open("sample", "s") != 0) {
        fprintf(stderr, "staff_changes: cannot open the sample database (status %d)\n", db_status);
        return 1;
    }
    for (round = 0; round < rounds; ++round) {
        const char* to = departments[round % 3];
        if (hire("Newcomer", "Alex", to) != 0) break;
        if (move(1001 + round % 10, departments[(round + 1) % 3]) != 0) break;
        if (raise_salaries(to, 1.5) != 0) break;
    }
    if (d_close() != 0) return 1;
    return round == rounds ? 0 : 1;
}
