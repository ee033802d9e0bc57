#!/usr/bin/env python3
"""Checks report files against the report's JSON Schema.

Usage: validate_reports.py SCHEMA REPORT...
Prints one line per report; exits with 0 when every report is valid, 1 when
one is not, 2 when the schema itself is not a valid schema.
"""
import json
import sys

import jsonschema


def main(argv):
    with open(argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    validator_class = jsonschema.validators.validator_for(schema)
    try:
        validator_class.check_schema(schema)
    except jsonschema.exceptions.SchemaError as e:
        print(f"schema: invalid: {e.message}")
        return 2
    validator = validator_class(schema)
    status = 0
    for path in argv[2:]:
        with open(path, encoding="utf-8") as f:
            report = json.load(f)
        errors = sorted(validator.iter_errors(report), key=lambda e: list(e.path))
        if errors:
            status = 1
            for e in errors:
                where = "/".join(str(p) for p in e.path)
                print(f"{path}: invalid at /{where}: {e.message}")
        else:
            print(f"{path}: valid")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
