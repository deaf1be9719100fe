# The companies of a firmbook-csv export in SQLite, for the benchmarks that
# compare a tool with its SQLite counterpart on the same directory: natures
# and locations as tables of their own, an index on the visit counter.
#   python3 bench/sqlite_directory.py companies.csv sqlite.db
import csv
import sqlite3
import sys

rows = csv.DictReader(open(sys.argv[1], newline='', encoding='utf-8-sig'))  # the export's byte order mark
db = sqlite3.connect(sys.argv[2])
db.executescript("""
create table nature(id integer primary key, name text unique);
create table location(id integer primary key, name text unique);
create table company(id integer primary key, companyName text, nature integer references nature,
  location integer references location, description text, contactPerson text, telephone text, fax text,
  address text, website text, email text, joinDate text, expireDate text, visitNo integer, validEmail integer);
create index company_visits on company(visitNo);""")
ids = {}


def ref(table, name):
    key = (table, name)
    if key not in ids:
        ids[key] = db.execute(f"insert into {table}(name) values (?)", (name,)).lastrowid
    return ids[key]


for r in rows:
    db.execute("insert into company(companyName, nature, location, description, contactPerson, telephone, fax, "
               "address, website, email, joinDate, expireDate, visitNo, validEmail) values (?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
               (r['companyName'], ref('nature', r['nature']), ref('location', r['location']), r['description'],
                r['contactPerson'], r['telephone'], r['fax'], r['address'], r['website'], r['email'], r['joinDate'],
                r['expireDate'], int(r['visitNo']), r['validEmail'] == 'true'))
db.commit()
