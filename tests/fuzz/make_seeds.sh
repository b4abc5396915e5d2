#!/usr/bin/env bash
# Makes the seed corpora under seeds/ from schemas, records and parameter
# files of the tests' fixtures, with a built toldb (argument: its path).
# The seeds are committed; run this again only to change them.
set -euo pipefail
toldb=${1:?usage: make_seeds.sh PATH/TO/toldb}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$here"/seeds/{dictionary,dictionary_agreement,database,schema,json_line,param_file}

schemas=(
  "reclen 64\ndataoff 4\norg indexed\nflags 1\nfield ID type=text length=9\nfield NAME type=text length=31\nfield AGE type=int length=2 offset=40\nkey 0 ID\nkey 1 NAME AGE\n"
  "reclen 30\ndataoff 2\norg hashed\nnrecs 101\nhashfn 2\nprobe quadratic\nflags 1\nfield K type=int length=4\nfield V type=text length=20\nkey 0 K\n"
  "reclen 20\ndataoff 1\norg indexed\nfield ID type=int length=4\nfield NAME type=text length=8\nkey 0 ID\nkey 1 NAME\n"
  "reclen 8\norg sequential\nfield A type=text length=4\nkey 1 A\n"
  "reclen 200\ndataoff 2\norg sequential\nflags 1\nfield ID type=int length=4\nfield NAME type=text length=100\nfield TAG type=text length=60\nkey 0 ID\nkey 1 NAME\nkey 2 TAG\n"
  "reclen 24\ndataoff 2\nfield R type=real length=8\nfield F type=real length=4\nfield C type=char length=1\nfield S type=string length=6\nfield A type=int length=4 count=2 offset=14\n"
)
i=0
for s in "${schemas[@]}"; do
  i=$((i + 1))
  printf "$s" > "$here/seeds/schema/fixture$i"
  "$toldb" create -f "$work/db$i" "$here/seeds/schema/fixture$i"
  cp "$work/db$i.d" "$here/seeds/dictionary/fixture$i"
  cp "$work/db$i.d" "$here/seeds/dictionary_agreement/fixture$i"
done

# Databases with records: dictionary, data and index in the target's
# input form (16-bit lengths before the dictionary and the data).
pack() {
  python3 - "$@" <<'PY'
import sys, struct
d, f, i, out = sys.argv[1:5]
rd = lambda p: open(p, 'rb').read() if __import__('os').path.exists(p) else b''
dd, ff, ii = rd(d), rd(f), rd(i)
open(out, 'wb').write(struct.pack('<H', len(dd)) + dd + struct.pack('<H', len(ff)) + ff + ii)
PY
}
for id in 1 2 3 4; do
  echo "{\"ID\":\"U$id\",\"NAME\":\"Name $id\",\"AGE\":$((30 + id))}"
done | "$toldb" load "$work/db1"
pack "$work/db1.d" "$work/db1" "$work/db1.i" "$here/seeds/database/indexed"
for id in 3 7 11 15 19; do echo "{\"K\":$id,\"V\":\"v$id\"}"; done | "$toldb" load "$work/db2"
pack "$work/db2.d" "$work/db2" "$work/db2.i" "$here/seeds/database/hashed"
for id in 1 2 3 4 5 6 7 8 9; do echo "{\"ID\":$id,\"NAME\":\"n$((id * 7 % 5))\"}"; done | "$toldb" load "$work/db3"
pack "$work/db3.d" "$work/db3" "$work/db3.i" "$here/seeds/database/two_keys"
for id in 1 2 3 4 5 6 7 8 9 10 11; do echo "{\"ID\":$id,\"NAME\":\"N$((id * 7 % 26))\",\"TAG\":\"T$((id % 3))\"}"; done | "$toldb" load "$work/db5"
pack "$work/db5.d" "$work/db5" "$work/db5.i" "$here/seeds/database/sequential_chain"

printf '{"_recno":1,"T":"ADAMS","I2":-3,"I4":70000,"R8":1.5,"C":"x","S":"abc","A":[1,2,3,4]}\n' > "$here/seeds/json_line/record"
printf '{"TA":["a","b","c"],"X":[1,2,3],"R4":null,"O":2.5e10}\n' > "$here/seeds/json_line/arrays"
printf '{}\n' > "$here/seeds/json_line/empty"

printf 'A:\r\nF:\r\nend\r\nsurplus\r\nlines\r\n' > "$here/seeds/param_file/ends"
printf 'A:\nF:\n  \n;note\ne\no\n ;x\n' > "$here/seeds/param_file/comments"
printf 'exe=dkrun\nvers=2.4\nprog="Tolvane Mail"\n' > "$here/seeds/param_file/keywords"
printf 'A:\n@OTHER\n/switch\n' > "$here/seeds/param_file/nested"

mkdir -p "$here"/seeds/{mail_box,lock_file}
cp "$here/../../sample/system/MAIL.BOX" "$here/seeds/mail_box/sample"
printf 'C:\\MAIL|D:\\MAIL|DOMAIN|WORKGRUP\r\n' > "$here/seeds/mail_box/plain"
printf '"C:\\A|B"|D:\\X|DOM|WG' > "$here/seeds/mail_box/quoted"
printf '"A"B|C"|X|D|W\x1aafter' > "$here/seeds/mail_box/inner_quote"
mkdir "$work/lok"
"$toldb" lock-init "$work/lok" NAMES OTHER >/dev/null
cp "$work/lok/TOLVANE.LOK" "$here/seeds/lock_file/two"
mkdir "$work/lok1"
"$toldb" lock-init "$work/lok1" NAMES >/dev/null
cp "$work/lok1/TOLVANE.LOK" "$here/seeds/lock_file/one"
