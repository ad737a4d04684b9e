// core-oracle reads a runtime.yaml the way the proxy core does, with the
// core's own configuration code and YAML library, and prints as JSON what
// the core would take from it: the top-level keys, every listener and its
// address, the controller, every proxy's type and keys. Tests compare that
// with what our builder meant to write.
//
//	core-oracle FILE     one object on standard output; exit 0
//	                     (a file the core cannot read gives {"error": ...})
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"sort"

	"github.com/metacubex/mihomo/config"
	"gopkg.in/yaml.v3"
)

type proxy struct {
	Name string   `json:"name"`
	Type string   `json:"type"`
	Keys []string `json:"keys"`
}

type report struct {
	Error                  string           `json:"error,omitempty"`
	TopLevelKeys           []string         `json:"top_level_keys"`
	Port                   int              `json:"port"`
	SocksPort              int              `json:"socks-port"`
	RedirPort              int              `json:"redir-port"`
	TProxyPort             int              `json:"tproxy-port"`
	MixedPort              int              `json:"mixed-port"`
	AllowLan               bool             `json:"allow-lan"`
	BindAddress            string           `json:"bind-address"`
	ExternalController     string           `json:"external-controller"`
	ExternalControllerTLS  string           `json:"external-controller-tls"`
	ExternalControllerUnix string           `json:"external-controller-unix"`
	ExternalControllerPipe string           `json:"external-controller-pipe"`
	DNSEnable              bool             `json:"dns.enable"`
	DNSListen              string           `json:"dns.listen"`
	TunEnable              bool             `json:"tun.enable"`
	TuicServerEnable       bool             `json:"tuic-server.enable"`
	TuicServerListen       string           `json:"tuic-server.listen"`
	Listeners              []map[string]any `json:"listeners"`
	Tunnels                int              `json:"tunnels"`
	Proxies                []proxy          `json:"proxies"`
	ProxyGroups            []proxy          `json:"proxy-groups"`
	Rules                  []string         `json:"rules"`
}

func keysOf(m map[string]any) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}

func entries(list []map[string]any) []proxy {
	out := make([]proxy, 0, len(list))
	for _, m := range list {
		p := proxy{Keys: keysOf(m)}
		p.Name, _ = m["name"].(string)
		p.Type, _ = m["type"].(string)
		out = append(out, p)
	}
	return out
}

func emit(r report) {
	enc := json.NewEncoder(os.Stdout)
	enc.SetEscapeHTML(false)
	if err := enc.Encode(r); err != nil {
		fmt.Fprintln(os.Stderr, "core-oracle:", err)
		os.Exit(2)
	}
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: core-oracle FILE")
		os.Exit(2)
	}
	text, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "core-oracle:", err)
		os.Exit(2)
	}
	var r report
	var top map[string]any
	if err := yaml.Unmarshal(text, &top); err != nil {
		r.Error = err.Error()
		emit(r)
		return
	}
	r.TopLevelKeys = keysOf(top)
	raw, err := config.UnmarshalRawConfig(text)
	if err != nil {
		r.Error = err.Error()
		emit(r)
		return
	}
	r.Port, r.SocksPort, r.RedirPort, r.TProxyPort = raw.Port, raw.SocksPort, raw.RedirPort, raw.TProxyPort
	r.MixedPort, r.AllowLan, r.BindAddress = raw.MixedPort, raw.AllowLan, raw.BindAddress
	r.ExternalController, r.ExternalControllerTLS = raw.ExternalController, raw.ExternalControllerTLS
	r.ExternalControllerUnix, r.ExternalControllerPipe = raw.ExternalControllerUnix, raw.ExternalControllerPipe
	r.DNSEnable, r.DNSListen = raw.DNS.Enable, raw.DNS.Listen
	r.TunEnable = raw.Tun.Enable
	r.TuicServerEnable, r.TuicServerListen = raw.TuicServer.Enable, raw.TuicServer.Listen
	r.Listeners = raw.Listeners
	if r.Listeners == nil {
		r.Listeners = []map[string]any{}
	}
	r.Tunnels = len(raw.Tunnels)
	r.Proxies = entries(raw.Proxy)
	r.ProxyGroups = entries(raw.ProxyGroup)
	r.Rules = raw.Rule
	if r.Rules == nil {
		r.Rules = []string{}
	}
	emit(r)
}
