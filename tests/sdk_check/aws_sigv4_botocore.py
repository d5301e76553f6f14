"""Cross-checks the SigV4 goldens (tests/data/aws_sigv4/goldens.json, written by
aws_sigv4_goldens.mjs from the AWS JavaScript signer) against botocore's signer: each request must
get the same Authorization from both, so the goldens are the known answer of the two references.
Not run by the tests or CI (they read the goldens only); run by hand where botocore is installed:

    python3 tests/sdk_check/aws_sigv4_botocore.py
"""
import datetime
import json
import pathlib
import sys
from unittest import mock

from botocore import auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

GOLDENS = pathlib.Path(__file__).resolve().parent.parent / "data" / "aws_sigv4" / "goldens.json"


def main():
    goldens = json.loads(GOLDENS.read_text())
    when = datetime.datetime.fromisoformat(goldens["date"].replace("Z", "+00:00")).replace(tzinfo=None)
    failures = 0
    for case in goldens["cases"]:
        credentials = Credentials(goldens["key_id"], goldens["secret"], case["token"])
        headers = dict(case["headers"])
        headers["x-amz-content-sha256"] = auth.sha256(case["body"].encode()).hexdigest()
        request = AWSRequest(method=case["method"], url=case["url"], headers=headers, data=case["body"].encode())
        signer = auth.SigV4Auth(credentials, goldens["service"], goldens["region"])
        with mock.patch.object(auth, "get_current_datetime", return_value=when):
            signer.add_auth(request)
        got = request.headers["Authorization"]
        ok = got == case["authorization"]
        failures += not ok
        print(("ok    " if ok else "DIFF  ") + case["name"] + ("" if ok else f"\n  botocore: {got}\n  golden:   {case['authorization']}"))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
