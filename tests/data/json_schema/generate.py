#!/usr/bin/python3
"""Writes golden.json: the error that Debian's python3-jsonschema raises from
Draft202012Validator.check_schema for each schema below (null when the schema is valid).

Run with Debian's /usr/bin/python3 (scripts/install-deps.sh installs python3-jsonschema) from
this folder and commit the result; the tests read it and need no Python.

Cases whose first error depends on the order of a Python set (several failing keys under one
"additionalProperties") are left out: that order changes with the hash seed.
"""
import json
from pathlib import Path

import jsonschema
from jsonschema import Draft202012Validator

CASES = [
    # valid schemas
    '{"type": "object"}', "true", "false", "{}",
    '{"type": "object", "properties": {"x": {"enum": [1, 2]}, "y": {"type": ["string", "null"]}},'
    ' "required": ["x"], "additionalProperties": false}',
    '{"$defs": {"a": {"type": "integer", "minimum": 0}}, "items": {"$ref": "#/$defs/a"}}',
    '{"minLength": 2.0}', '{"maxLength": 1e300}', '{"maxLength": -0.0}', '{"minItems": 0}',
    '{"maxLength": 12345678901234567890}', '{"const": {"anything": [1, null]}}',
    '{"required": []}', '{"enum": []}', '{"pattern": "("}', '{"format": "no-such-format"}',
    '{"$id": "https://example.com/schema#"}', '{"$id": "not a uri"}', '{"$anchor": "abc\\n"}',
    '{"$vocabulary": {"x": true}}', '{"unknownKeyword": 5}', '{"if": true, "then": false}',
    '{"dependencies": {"a": ["b"], "c": {"type": "string"}}}', '{"multipleOf": 0.5}',
    '{"minContains": 0, "maxContains": 1.0}', '{"type": ["string", "integer"]}',
    '{"deprecated": false, "readOnly": true, "examples": [1, "a"]}',
    # the instance itself
    "5", "null", "[]", '"object"', "1.5",
    # the "type" keyword
    '{"type": 5}', '{"type": "foo"}', '{"type": []}', '{"type": ["string", "string"]}',
    '{"type": ["string", "bad"]}', '{"type": "it\'s"}', '{"type": "say \\"hi\\""}',
    '{"type": "\\u00fcn\\u00efcode"}', '{"type": "bell\\u0007"}', '{"type": {"a": [true, null]}}',
    '{"type": 1.0}', '{"type": -0.0}', '{"type": 1e16}', '{"type": 1e-05}', '{"type": 0.1}',
    '{"type": false}',
    # applicators
    '{"properties": 5}', '{"properties": {"a": {"type": 1}}}', '{"properties": {"a": 5}}',
    '{"properties": {"a": {"type": "string"}, "b": {"minimum": "x"}}}',
    '{"properties": {"a": {"items": {"properties": {"b": {"type": "nope"}}}}}}',
    '{"items": 5}', '{"items": [{"type": "string"}]}', '{"prefixItems": [5]}', '{"prefixItems": []}',
    '{"prefixItems": {}}', '{"allOf": []}', '{"anyOf": {}}', '{"oneOf": [{}, 3]}',
    '{"allOf": [{"type": "string"}, {"minimum": "0"}]}', '{"not": []}', '{"if": 5}',
    '{"then": "x"}', '{"else": null}', '{"contains": 1}', '{"propertyNames": 5}',
    '{"additionalProperties": "no"}', '{"patternProperties": {"^a": 5}}',
    '{"patternProperties": []}', '{"dependentSchemas": {"a": 5}}',
    '{"unevaluatedProperties": 3}', '{"unevaluatedItems": "x"}',
    # validation keywords
    '{"required": "a"}', '{"required": ["a", "a"]}', '{"required": [1]}', '{"required": ["a", 1]}',
    '{"minLength": -1}', '{"minLength": 1.5}', '{"maxItems": true}', '{"maxLength": "3"}',
    '{"maxLength": 1e100}', '{"maxLength": 1.5e300}', '{"multipleOf": 0}', '{"multipleOf": -0.5}',
    '{"multipleOf": "2"}', '{"minimum": "1"}', '{"maximum": null}', '{"exclusiveMaximum": []}',
    '{"exclusiveMinimum": {}}', '{"enum": 5}', '{"enum": {"a": 1}}', '{"uniqueItems": 1}',
    '{"minProperties": -5}', '{"maxProperties": 2.5}', '{"minContains": -1}',
    '{"dependentRequired": {"a": "b"}}', '{"dependentRequired": {"a": ["b", "b"]}}',
    '{"pattern": 5}', '{"format": 5}',
    # core keywords
    '{"$id": "#foo"}', '{"$id": 5}', '{"$schema": 5}', '{"$ref": 5}', '{"$dynamicRef": []}',
    '{"$anchor": "1abc"}', '{"$anchor": ""}', '{"$dynamicAnchor": "a b"}',
    '{"$vocabulary": {"x": 1}}', '{"$vocabulary": []}', '{"$comment": 5}', '{"$defs": 5}',
    '{"$defs": {"a": 5}}', '{"$defs": {"a": {"$defs": {"b": {"type": "nope"}}}}}',
    # meta-data, format, content
    '{"title": 5}', '{"description": ["x"]}', '{"deprecated": "yes"}', '{"readOnly": 0}',
    '{"writeOnly": null}', '{"examples": 5}', '{"contentEncoding": 5}',
    '{"contentMediaType": false}', '{"contentSchema": 3}',
    # keywords of earlier drafts
    '{"definitions": 5}', '{"definitions": {"a": {"type": "bad"}}}', '{"dependencies": {"a": 5}}',
    '{"dependencies": {"a": ["b", "b"]}}', '{"dependencies": []}', '{"$recursiveAnchor": 5}',
    '{"$recursiveAnchor": "#x"}', '{"$recursiveRef": false}',
    # order: the vocabularies in their order, then the keywords of each in its own order
    '{"title": 5, "type": 7}', '{"minimum": "x", "items": 5}', '{"minItems": -1, "maxItems": "x"}',
    '{"contentSchema": 3, "definitions": 5}', '{"unevaluatedItems": 1, "$id": 5}',
    '{"format": 1, "deprecated": 1}', '{"$comment": 1, "$id": 2}',
    '{"properties": {"a": {"title": 1}}, "required": 5}',
    '{"type": "object", "properties": {"a": {"type": "array", "items": {"minimum": "z"}}}, "maxLength": -1}',
]


def main() -> None:
    out = []
    for text in CASES:
        schema = json.loads(text)
        try:
            Draft202012Validator.check_schema(schema)
            error = None
        except jsonschema.exceptions.SchemaError as e:
            error = e.message
        out.append({"schema": schema, "error": error})
    path = Path(__file__).with_name("golden.json")
    path.write_text(json.dumps(out, indent=1, ensure_ascii=False) + "\n", encoding="utf-8")


if __name__ == "__main__":
    main()
