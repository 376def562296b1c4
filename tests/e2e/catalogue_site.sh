# Sourced by the window walks: start_catalogue_site SKILLS TEMPLATES starts the loopback catalogue
# site (catalogue_site.py) in the background, its process in $site_pid and its port in $port; a
# site that does not start in 10 s ends the walk failed. Needs $h (the scratch folder) and $e2e_dir.
start_catalogue_site() {
  python3 "$e2e_dir/catalogue_site.py" "$1" "$2" >"$h/site.out" 2>&1 &
  site_pid=$!
  port=
  i=0
  while [ $i -lt 100 ] && [ -z "$port" ]; do
    port=$(sed -n 's/^SITE \([0-9]*\)$/\1/p' "$h/site.out")
    [ -z "$port" ] && sleep 0.1
    i=$((i + 1))
  done
  [ -n "$port" ] || { echo "FAIL the loopback site started"; exit 1; }
}
