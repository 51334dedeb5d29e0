#!/usr/bin/env python3
"""Compares the XML reader with libxml2's xmllint on plain documents.

The corpus stays on the ground both dialects share: no document type declarations, no CDATA
sections, no repeated attribute names and no raw control bytes. On it the two must agree on
which documents are well-formed. For the documents marked "same content" (no processing
instructions, no text beside child elements, no line breaks or tabs in attribute values),
the reader's tree written back must also be the same document to xmllint: their canonical
forms (C14N, comments left out) are compared. Where the dialects differ (uppercase "&#X",
"--" inside comments, no white space between attributes, nesting beyond the reader's bound,
a byte-order mark, and the like) the reader's own tests hold, not this script.
Usage: check_against_xmllint.py <path of xml_probe>
"""
import os
import re
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "programs"))
from record_stream import run_probe  # noqa: E402

SAME = "same content"
WELL_FORMED = [
    ("<a/>", SAME),
    ("<a></a>", SAME),
    ("<a> </a>", SAME),
    ('<?xml version="1.0" encoding="UTF-8"?><root/>', SAME),
    ('<?xml version="1.0"?>\n<!-- before --><root a="1" b=\'2\'>text</root>\n<!-- after -->\n', SAME),
    ('<a><b>x</b><c y="z"/></a>', SAME),
    ("<a>&lt;&gt;&amp;&quot;&apos;</a>", SAME),
    ("<a>&#65;&#x42;&#x1F600;&#xe9;&#233;&#xFFFD;</a>", SAME),
    ('<a b="&lt;&amp;&gt;&quot;&apos;" c=\'"\' d="\'"/>', SAME),
    ('<a b="&#x9;&#xA;&#xD;"/>', ""),  # written back raw, which a conforming parser normalises
    ("<a>caf\u00e9 \u20ac \U0001F600</a>", SAME),
    ('<p:a xmlns:p="urn:example"><p:b p:c="1"/></p:a>', SAME),
    ("<_x.y-z/>", SAME),
    ("<a  b = \"1\"   c='2' />", SAME),
    ("<a></a >", SAME),
    ("<a>1 > 0</a>", SAME),
    ("<a>x<!-- gone -->y</a>", SAME),
    ("<a><!-- c --><b/><!-- d --></a>", SAME),
    ("<r><a><b><c><d><e>deep</e></d></c></b></a></r>", SAME),
    ("<a>" * 200 + "</a>" * 200, SAME),
    ("<a z='1' m=\"2\" a='3' B='4'/>", SAME),
    ('<a b=""/>', SAME),
    ('<a v="caf\u00e9 &#x20AC; &gt; &amp;amp;">&amp;lt;</a>', SAME),
    ("<a><b/><b/><b><c>1</c><c>2</c></b></a>", SAME),
    ("<a>tab\there\nline\r\nbreak</a>", ""),
    ("<a><?pi data?><b/></a>", ""),
    ("<?pi?><a/><?after x?>", ""),
    ("<root>\n  <child/>\n  <child>t</child>\n</root>", ""),
    ('<a b="x\ny\tz"/>', ""),
    ("<a>text<b/>more</a>", ""),
    ('<a xml:lang="en"/>', ""),
    ("<a>&#x10FFFF;</a>", ""),
]
MALFORMED = [
    "",
    "<!-- only a comment -->",
    '<?xml version="1.0"?>',
    "text",
    "<a>",
    "<a><b/>",
    "<a></b>",
    "<a><b></a></b>",
    "<a/><b/>",
    "<a/>trailing",
    "<a b=1/>",
    '<a b="1/>',
    '<a b="<"/>',
    "<a b/>",
    '<a ="1"/>',
    "<a>&unknown;</a>",
    "<a>&amp</a>",
    "<a>& </a>",
    "<a>&;</a>",
    "<a>&#0;</a>",
    "<a>&#x1F;</a>",
    "<a>&#xD800;</a>",
    "<a>&#1114112;</a>",
    "<a>&#x110000;</a>",
    "<a>&#99999999999999999999;</a>",
    "<a>&#;</a>",
    "<a>&#x;</a>",
    "<a>&#12a;</a>",
    "<a>&#xG;</a>",
    "<1a/>",
    "<-a/>",
    "<.a/>",
    "<a><!-- x</a>",
    "<a><?pi </a>",
    "<?pi",
    "<a></a",
    "</a>",
    "<a><</a>",
    "<a></a x>",
    "<a/",
    "<a b='1\"/>",
    '<a b="1" c>',
    "<a><b></b>",
    "<a>&#x;",
    "<a>&lt</a>",
    "<a></a><!-- x",
    "<a/><?pi",
]


def probe(program, documents):
    answers = []
    for record in run_probe([program], documents):
        status, _, body = record.partition(b"\n")
        answers.append((status == b"ok", body))
    return answers


def xmllint(args, document):
    return subprocess.run(["xmllint", "--nonet", *args, "-"], input=document, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def canonical(document):
    """xmllint's canonical form without comments, which the reader drops by design."""
    result = xmllint(["--c14n"], document)
    return result.returncode, re.sub(rb"<!--.*?-->", b"", result.stdout, flags=re.S).strip(b"\n")


def main():
    if shutil.which("xmllint") is None:
        sys.exit("xmllint is missing: install the Debian package libxml2-utils")
    program = sys.argv[1]

    documents = [d.encode("utf-8") for d, _ in WELL_FORMED] + [d.encode("utf-8") for d in MALFORMED]
    expected_ok = [True] * len(WELL_FORMED) + [False] * len(MALFORMED)
    same_content = [mark == SAME for _, mark in WELL_FORMED] + [False] * len(MALFORMED)

    failures = 0
    for document, ours, want, compare in zip(documents, probe(program, documents), expected_ok, same_content):
        accepted_by_ours, written = ours
        lint = xmllint(["--noout"], document)
        accepted_by_lint = lint.returncode == 0 and not lint.stderr
        shown = document[:80]
        if accepted_by_lint != want:
            failures += 1
            print(f"corpus error: xmllint {'accepts' if accepted_by_lint else 'refuses'} {shown!r}: {lint.stderr[:200]!r}")
        if accepted_by_ours != accepted_by_lint:
            failures += 1
            print(f"disagreement on {shown!r}: reader {'accepts' if accepted_by_ours else 'refuses: ' + written.decode(errors='replace')}, "
                  f"xmllint {'accepts' if accepted_by_lint else 'refuses'}")
            continue
        if compare and accepted_by_ours:
            _, original = canonical(document)
            status, rewritten = canonical(written)
            if status != 0 or original != rewritten:
                failures += 1
                print(f"content differs for {shown!r}:\n  xmllint  {original[:200]!r}\n  reader   {rewritten[:200]!r}"
                      f"\n  written  {written[:200]!r}")

    print(f"{len(documents)} documents compared with xmllint, {failures} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
