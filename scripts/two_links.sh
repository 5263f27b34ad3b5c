# shellcheck shell=bash
# Shell functions shared by the main job and the benchmarks over two links (sourced, not run). It
# sources scripts/netns_lib.sh: a script that sources this file has those functions too.
source "$(dirname "${BASH_SOURCE[0]}")/netns_lib.sh"

# two_links_make APP SRV L1C L1S L2C L2S RATE1 RATE2: two namespaces joined by two veth links,
# 10.98.1.0/24 and 10.98.2.0/24 (the application side .2, the server side .1), each shaped by tbf
# to its rate in Mbit/s at both ends; the application side's default route goes over link 1,
# link 2's with a higher metric. Both namespaces join NETNS.
two_links_make() {
  local app=$1 srv=$2 l1c=$3 l1s=$4 l2c=$5 l2s=$6 rate1=$7 rate2=$8 n
  netns_new "$app" "$srv" &&
  for n in "$app" "$srv"; do ip netns exec "$n" sysctl -qw net.ipv6.conf.default.accept_dad=0 || return 1; done &&
  veth_pair "$app" "$l1c" 10.98.1.2/24 "$srv" "$l1s" 10.98.1.1/24 &&
  veth_pair "$app" "$l2c" 10.98.2.2/24 "$srv" "$l2s" 10.98.2.1/24 &&
  ip -n "$app" route add default via 10.98.1.1 dev "$l1c" &&
  ip -n "$app" route add default via 10.98.2.1 dev "$l2c" metric 200 &&
  tbf_shape "$app" "$l1c" "$rate1" && tbf_shape "$srv" "$l1s" "$rate1" &&
  tbf_shape "$app" "$l2c" "$rate2" && tbf_shape "$srv" "$l2s" "$rate2"
}

# server_certs DIR NAME: a throw-away CA (DIR/ca.pem) and a server certificate for NAME signed by
# it (DIR/server.pem, DIR/server.key).
server_certs() {
  local dir=$1 name=$2
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=halyx $name CA" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" &&
  openssl req -newkey rsa:2048 -nodes -subj "/CN=$name" -keyout "$dir/server.key" -out "$dir/server.csr" &&
  printf 'subjectAltName=DNS:%s\n' "$name" >"$dir/san.ext" &&
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
    -extfile "$dir/san.ext" -out "$dir/server.pem"
}
