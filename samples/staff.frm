%date                 Staff by department          page %page

| Dept       | Surname                  |       Salary |
|------------|--------------------------|--------------|
%%
| @dept_code | @surname                 | @salary      |
%%
|            |             department = | @3           |
|------------|--------------------------|--------------|
%%
|            |          all departments | @3           |
%%

  salaries are yearly
