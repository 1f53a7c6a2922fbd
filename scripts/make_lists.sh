#!/usr/bin/env bash
# Makes the top-level lists/ folder, the category lists shipped with the program, from the shared
# copies beside the repository (../shared/lists): each NAME.txt becomes category NAME. The files
# are copied unchanged (their SHA256SUMS checked first) and lists/NOTICE carries their sources and
# licenses. Run it again when the shared copies change, and commit the result.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
source_dir="${1:-$here/../shared/lists}"
out="$here/lists"

(cd "$source_dir" && sha256sum --quiet -c SHA256SUMS)
rm -rf "$out.new"
mkdir -p "$out.new"
for f in "$source_dir"/*.txt; do
  install -m 0644 "$f" "$out.new/$(basename "$f")"
done
{
  echo "Category lists shipped with Quillmesh"
  echo "===================================="
  echo
  echo "Each NAME.txt is the category NAME: one domain name a line; an entry covers the name"
  echo "and every name below it. The files are unchanged copies of the sources below, made by"
  echo "scripts/make_lists.sh. Their notices follow, as published with the copies."
  echo
  cat "$source_dir/README.md"
  echo
  cat <<'MIT'
MIT license of Sinfonietta/hostfiles (adult.txt), copyright the hostfiles authors:

  Permission is hereby granted, free of charge, to any person obtaining a copy of this software
  and associated documentation files (the "Software"), to deal in the Software without
  restriction, including without limitation the rights to use, copy, modify, merge, publish,
  distribute, sublicense, and/or sell copies of the Software, and to permit persons to whom the
  Software is furnished to do so, subject to the following conditions:

  The above copyright notice and this permission notice shall be included in all copies or
  substantial portions of the Software.

  THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING
  BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
  NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM,
  DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
  OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.

MIT
  echo "UT1 lists (gambling, dating, doh, vpn, social_networks, games): Creative Commons"
  echo "Attribution-ShareAlike 4.0, https://creativecommons.org/licenses/by-sa/4.0/"
} > "$out.new/NOTICE"
rm -rf "$out"
mv "$out.new" "$out"
echo "lists/: $(ls "$out"/*.txt | wc -l) lists, $(cat "$out"/*.txt | wc -l) lines"
