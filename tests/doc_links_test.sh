#!/usr/bin/env bash
# The links between README.md, CHANGELOG.md and the pages of doc/: every
# relative link names a file that exists, and every #anchor a heading of the
# page it points into (as Markdown renderers make them: lower case, spaces
# to dashes, other punctuation dropped). Links to other sites and links
# inside code are left alone.
#
#   doc_links_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
fail=0

# links FILE: each link target outside code blocks and code spans, a line each.
links() {
    awk '
        /^```/ { fenced = !fenced; next }
        fenced || /^    / { next }
        {
            line = $0
            gsub(/`[^`]*`/, "", line)
            while (match(line, /\]\([^)]*\)/)) {
                print substr(line, RSTART + 2, RLENGTH - 3)
                line = substr(line, RSTART + RLENGTH)
            }
        }' "$1"
}

# anchors FILE: the anchor of each heading, a line each.
anchors() {
    awk '
        /^```/ { fenced = !fenced; next }
        !fenced && /^#+ / {
            text = tolower($0)
            sub(/^#+ /, "", text)
            gsub(/[^a-z0-9 _-]/, "", text)
            gsub(/ /, "-", text)
            print text
        }' "$1"
}

pages=(README.md CHANGELOG.md doc/*.md)
for page in "${pages[@]}"; do
    [ -f "$page" ] || continue
    dir=$(dirname "$page")
    while IFS= read -r target; do
        case $target in http://* | https://* | mailto:*) continue ;; esac
        file=${target%%#*}
        anchor=
        [ "$file" = "$target" ] || anchor=${target#*#}
        if [ -z "$file" ]; then path=$page; else path=$dir/$file; fi
        if [ ! -e "$path" ]; then
            echo "$page: link to $target: no $path" >&2
            fail=1
        elif [ -n "$anchor" ] && ! anchors "$path" | grep -qxF -- "$anchor"; then
            echo "$page: link to $target: no heading #$anchor in $path" >&2
            fail=1
        fi
    done < <(links "$page")
done
[ $fail -eq 0 ] || exit 1
echo "ok: the links of ${#pages[@]} pages resolve"
