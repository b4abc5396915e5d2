#!/usr/bin/env python3
"""Reads toldb dump --csv output back with Python's csv module and holds
each row to the same record of toldb dump's JSON lines.

usage: csv_readback.py CSV JSONL
Prints "ok N" (the rows compared) and exits 0, or names the first
difference and exits 1.
"""
import csv
import json
import sys


def same(cell, value):
    if value is None:
        return cell == ""
    if isinstance(value, str):
        return cell == value
    return float(cell) == float(value)


def main():
    with open(sys.argv[1], newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, strict=True))
    with open(sys.argv[2], encoding="utf-8") as f:
        records = [json.loads(line) for line in f if line.strip()]
    head, body = rows[0], rows[1:]
    if len(body) != len(records):
        print(f"{len(body)} rows, {len(records)} records")
        return 1
    for n, (row, rec) in enumerate(zip(body, records), 1):
        if len(row) != len(head):
            print(f"row {n}: {len(row)} fields, {len(head)} names")
            return 1
        for name, cell in zip(head, row):
            if not same(cell, rec.get(name)):
                print(f"row {n}: {name}: {cell!r} against {rec.get(name)!r}")
                return 1
    print(f"ok {len(body)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
