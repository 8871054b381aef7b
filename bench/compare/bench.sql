-- The same tables and indexes in sqlite3: one unique index per table, the two duplicates
-- indexes of employee; the set is the join of employee.dept_no with department.dept_id.
CREATE TABLE department(dept_id INTEGER NOT NULL, dept_name TEXT, location TEXT, budget REAL);
CREATE TABLE employee(emp_no INTEGER NOT NULL, surname TEXT, first_name TEXT, dept_no INTEGER,
                      salary REAL, hired INTEGER, city TEXT, staff INTEGER);
