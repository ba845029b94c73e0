# The fuzz targets, for fuzz/run.sh and fuzz/coverage.sh (sourced).
#
# target:corpus:size.  Corpus "rfile" is written afresh by make_corpus; the
# others lie under fuzz/corpus.  Targets of one corpus share it while they
# fuzz too (libFuzzer reloads it), so that what one finds the others check:
# the listing's inputs reach the selection's reference check and the mapped
# walk.  Size "large": the second half of the fuzzing time with inputs up
# to 1 MiB.
targets=(
  delta_decode_fuzz:delta_decode:default
  kz01_decode_fuzz:kz01_decode:default
  rfile_select_fuzz:rfile:large
  rfile_listing_fuzz:rfile:large
  rfile_mapped_fuzz:rfile:large
  expression_fuzz:expression:default
  encode_roundtrip_fuzz:encode_roundtrip:large
  option_parse_fuzz:option_parse:default
  date_text_fuzz:date_text:default
  rebuild_fuzz:rebuild:large
  history_fuzz:history:large
)

# The directory of a corpus's seeds: $generated (make_corpus's output) for
# the rfile seeds, fuzz/corpus for the others.
seed_dir() {
  case $1 in
    rfile) echo "$generated/rfile" ;;
    *) echo "$root/fuzz/corpus/$1" ;;
  esac
}
