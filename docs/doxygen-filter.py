#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Doxygen input filter: the headers are written with plain // comments, which
# this turns into documentation comments as Doxygen reads them, so the
# sources stay as they are. A comment block above a declaration documents it,
# a comment after a member on the same line documents that member, and the
# block at the top of a header (before its first declaration) describes the
# file.
import re
import sys

line_comment = re.compile(r'^(\s*)//(?!/)\s?(.*)$')
trailing = re.compile(r'^(.*?[;,{])\s*//(?!/)\s?(.*)$')

field = re.compile(r'^\s*[A-Za-z_][\w:<>, ]*[\w>]\s+[A-Za-z_]\w*(\s*(=[^;(]*|\{[^;]*\}))?(\s*,\s*[A-Za-z_]\w*(\s*=[^;,(]*)?)*;\s*$')

def group_fields(lines):
    """A comment above a run of fields that have no comment of their own
    (or above one line declaring several) documents each of them: the run is
    made a member group, whose first member's text Doxygen hands to all."""
    out = []
    i = 0
    n = len(lines)
    while i < n:
        out.append(lines[i])
        is_comment = line_comment.match(lines[i]) is not None
        next_is_code = i + 1 < n and line_comment.match(lines[i + 1]) is None
        if is_comment and next_is_code:
            j = i + 1
            while j < n and field.match(lines[j]) and '//' not in lines[j]:
                j += 1
            run = lines[i + 1:j]
            if len(run) >= 2 or (len(run) == 1 and ',' in run[0]):
                # find the start of the comment block just emitted
                k = len(out) - 1
                while k > 0 and line_comment.match(out[k - 1]):
                    k -= 1
                indent = re.match(r'\s*', lines[i]).group(0)
                out.insert(k, indent + '///@{')
                out.extend(run)
                out.append(indent + '///@}')
                i = j
                continue
        i += 1
    return out

def main(path):
    out = []
    seen_code = False
    in_top_block = False
    with open(path, encoding='utf-8') as f:
        text = f.read()
    lines = group_fields(text.split('\n'))
    # A header that describes itself with @file already keeps its own words.
    has_file_block = '@file' in text
    for line in lines:
        stripped = line.strip()
        m = line_comment.match(line)
        if m:
            indent, text = m.groups()
            if stripped.startswith('// SPDX-License-Identifier') or stripped.startswith('// ---'):
                # Licence lines and section rulers stay plain comments.
                out.append(line)
                continue
            if not seen_code and not in_top_block and not has_file_block:
                out.append(indent + '/// @file')
                in_top_block = True
            out.append(indent + '/// ' + text.replace('\\', '\\\\'))
            continue
        if stripped and not stripped.startswith('#'):
            seen_code = True
        if stripped.startswith('#include'):
            # The file's description ends at its first include.
            seen_code = True
        t = trailing.match(line)
        if t and not stripped.startswith('#') and '"' not in t.group(1):
            out.append(t.group(1) + ' ///< ' + t.group(2))
            continue
        out.append(line)
    sys.stdout.write('\n'.join(out))

if __name__ == '__main__':
    main(sys.argv[1])
