// core-oracle reads a runtime.yaml the way the proxy core does, with the
// core's own configuration code and YAML library, and prints as JSON what
// the core would take from it: the top-level keys, every listener and its
// address, the controller, every proxy's type, keys and the options through
// which it would read a file. Tests compare that with what our builder
// meant to write.
//
//	core-oracle [-home DIR] FILE...
//	core-oracle [-home DIR] -reference RUNTIME SUBSCRIPTION...
//
// One JSON object a line for each FILE, in order; exit 0 (a file the core
// cannot read gives "error"). With -home, the core's whole configuration
// step (config.ParseRawConfig, what `mihomo -t` runs) runs as well with DIR
// as the core's home folder, and "core" reports what it built: listeners,
// proxies, rules. Every download address is pointed at a closed loopback
// port first, so it reads geodata only from DIR and never leaves the
// machine.
//
// With -reference the files come in pairs, a runtime.yaml and the
// subscription it was built from, and "reference_error" tells whether the
// core takes the subscription's own copied parts (the eight top-level keys
// that runtime.yaml keeps, found as the core finds keys) without the
// builder (taken from the runtime.yaml when the core's reader cannot read
// the subscription at all, or reads values of other types in it than ours
// does): a runtime.yaml the core refuses for the same
// reason as those parts is the subscription's fault, not the builder's.
package main

import (
	"bufio"
	"encoding/json"
	"flag"
	"fmt"
	"os"
	"sort"
	"strings"

	"github.com/metacubex/mihomo/common/structure"
	"github.com/metacubex/mihomo/config"
	C "github.com/metacubex/mihomo/constant"
	// The configuration step needs a function that the core's executor
	// supplies (config.temporaryUpdateGeneral is linked by name from it).
	_ "github.com/metacubex/mihomo/hub/executor"
	"github.com/metacubex/mihomo/log"
	"gopkg.in/yaml.v3"
)

type proxy struct {
	Name string   `json:"name"`
	Type string   `json:"type"`
	Keys []string `json:"keys"`
	// The options that name a file (tests/doubles/core/local-files.md), as
	// the core's structure decoder finds them in the entry: exact key, else
	// any key equal under "_" as "-" and case folding; numbers as text.
	Files map[string]string `json:"files,omitempty"`
}

// The options of a proxy entry through which the core may read a file,
// decoded by the core's own decoder with the options ParseProxy uses.
type fileOptions struct {
	Certificate     *string `proxy:"certificate,omitempty"`
	PrivateKey      *string `proxy:"private-key,omitempty"`
	CA              *string `proxy:"ca,omitempty"`
	PrivateKeyPath  *string `proxy:"private-key-path,omitempty"`
	CertificatePath *string `proxy:"certificate-path,omitempty"`
	CACert          *string `proxy:"ca-cert,omitempty"`
	CACertPath      *string `proxy:"ca-cert-path,omitempty"`
}

type listener struct {
	Name    string `json:"name"`
	Address string `json:"address"`
}

// What config.ParseRawConfig built: what the core would run.
type core struct {
	Error              string     `json:"error,omitempty"`
	MixedPort          int        `json:"mixed-port"`
	Ports              []int      `json:"ports"` // port, socks, redir, tproxy
	AllowLan           bool       `json:"allow-lan"`
	BindAddress        string     `json:"bind-address"`
	Mode               string     `json:"mode"`
	ExternalController string     `json:"external-controller"`
	OtherControllers   []string   `json:"other-controllers"` // tls, unix, pipe, doh
	DNSListen          string     `json:"dns.listen"`
	TunEnable          bool       `json:"tun.enable"`
	TuicServerEnable   bool       `json:"tuic-server.enable"`
	Listeners          []listener `json:"listeners"`
	Tunnels            int        `json:"tunnels"`
	Proxies            []string   `json:"proxies"` // name, ":", type
	Rules              []string   `json:"rules"`   // type, ",", payload, ",", target
}

type report struct {
	File                   string           `json:"file"`
	Error                  string           `json:"error,omitempty"`
	SyntaxError            bool             `json:"syntax_error,omitempty"`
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
	ExternalDohServer      string           `json:"external-doh-server"`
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
	// Mapping keys anywhere in the file that the core reads otherwise than
	// as the plain text they show: tagged other than !!str, merge keys,
	// empty or null keys, keys that are no scalar. Each as a path.
	OddKeys        []string `json:"odd_keys"`
	Core           *core    `json:"core,omitempty"`
	ReferenceError *string  `json:"reference_error,omitempty"`
}

// The keys the configuration builder copies from a subscription.
var copiedKeys = map[string]bool{"proxies": true, "proxy-groups": true, "rules": true, "dns": true, "hosts": true,
	"unified-delay": true, "tcp-concurrent": true, "ipv6": true}

func oddKeys(node *yaml.Node, path string, out *[]string) {
	switch node.Kind {
	case yaml.DocumentNode, yaml.SequenceNode:
		for i, child := range node.Content {
			oddKeys(child, fmt.Sprintf("%s[%d]", path, i), out)
		}
	case yaml.MappingNode:
		for i := 0; i+1 < len(node.Content); i += 2 {
			key := node.Content[i]
			var text string
			odd := key.Kind != yaml.ScalarNode
			if !odd {
				odd = key.Value == "" || key.Value == "<<" || key.ShortTag() == "!!null" ||
					(key.Style&yaml.TaggedStyle != 0 && key.ShortTag() != "!!str")
				text = key.Value
			}
			if odd {
				*out = append(*out, fmt.Sprintf("%s.%q", path, text))
			}
			oddKeys(node.Content[i+1], path+"."+text, out)
		}
	}
}

func keysOf(m map[string]any) []string {
	keys := make([]string, 0, len(m))
	for k := range m {
		keys = append(keys, k)
	}
	sort.Strings(keys)
	return keys
}

var decoder = structure.NewDecoder(structure.Option{TagName: "proxy", WeaklyTypedInput: true, KeyReplacer: structure.DefaultKeyReplacer})

func filesOf(m map[string]any) map[string]string {
	var opts fileOptions
	if err := decoder.Decode(m, &opts); err != nil {
		// An option that is no text at all (a list, say) is no path either;
		// the core's own parse reports the entry.
		return map[string]string{"(undecodable)": err.Error()}
	}
	files := map[string]string{}
	for name, value := range map[string]*string{
		"certificate": opts.Certificate, "private-key": opts.PrivateKey, "ca": opts.CA,
		"private-key-path": opts.PrivateKeyPath, "certificate-path": opts.CertificatePath,
		"ca-cert": opts.CACert, "ca-cert-path": opts.CACertPath,
	} {
		if value != nil {
			files[name] = *value
		}
	}
	if len(files) == 0 {
		return nil
	}
	return files
}

func entries(list []map[string]any, withFiles bool) []proxy {
	out := make([]proxy, 0, len(list))
	for _, m := range list {
		p := proxy{Keys: keysOf(m)}
		p.Name, _ = m["name"].(string)
		p.Type, _ = m["type"].(string)
		if withFiles {
			p.Files = filesOf(m)
		}
		out = append(out, p)
	}
	return out
}

// The top-level keys in document order, each decoded as the core decodes a
// key (a !!binary key to its bytes); duplicates stay visible.
func topLevelKeys(text []byte) ([]string, error) {
	var doc yaml.Node
	if err := yaml.Unmarshal(text, &doc); err != nil {
		return nil, err
	}
	keys := []string{}
	if len(doc.Content) == 0 || doc.Content[0].Kind != yaml.MappingNode {
		return keys, nil
	}
	top := doc.Content[0]
	for i := 0; i+1 < len(top.Content); i += 2 {
		var key string
		if err := top.Content[i].Decode(&key); err != nil {
			key = "(undecodable: " + err.Error() + ")"
		}
		keys = append(keys, key)
	}
	return keys, nil
}

func parseCore(raw *config.RawConfig) *core {
	// Nothing may be fetched: geodata comes from the home folder or not at
	// all, and every download address is a closed loopback port.
	const nowhere = "http://127.0.0.1:9/"
	raw.GeoXUrl = config.RawGeoXUrl{GeoIp: nowhere, Mmdb: nowhere, ASN: nowhere, GeoSite: nowhere}
	raw.GeoAutoUpdate = false
	c := &core{Ports: []int{}, OtherControllers: []string{}, Listeners: []listener{}, Proxies: []string{}, Rules: []string{}}
	cfg, err := config.ParseRawConfig(raw)
	if err != nil {
		c.Error = err.Error()
		return c
	}
	g := cfg.General
	c.MixedPort, c.AllowLan, c.BindAddress, c.Mode = g.MixedPort, g.AllowLan, g.BindAddress, g.Mode.String()
	c.Ports = []int{g.Port, g.SocksPort, g.RedirPort, g.TProxyPort}
	c.TunEnable, c.TuicServerEnable = g.Tun.Enable, g.TuicServer.Enable
	ctl := cfg.Controller
	c.ExternalController = ctl.ExternalController
	for _, other := range []string{ctl.ExternalControllerTLS, ctl.ExternalControllerUnix, ctl.ExternalControllerPipe, ctl.ExternalDohServer} {
		if other != "" {
			c.OtherControllers = append(c.OtherControllers, other)
		}
	}
	if cfg.DNS != nil && cfg.DNS.Enable {
		c.DNSListen = cfg.DNS.Listen
	}
	for name, l := range cfg.Listeners {
		c.Listeners = append(c.Listeners, listener{Name: name, Address: l.RawAddress()})
	}
	sort.Slice(c.Listeners, func(i, j int) bool { return c.Listeners[i].Name < c.Listeners[j].Name })
	c.Tunnels = len(cfg.Tunnels)
	for name, p := range cfg.Proxies {
		c.Proxies = append(c.Proxies, name+":"+p.Type().String())
	}
	sort.Strings(c.Proxies)
	for _, r := range cfg.Rules {
		c.Rules = append(c.Rules, strings.Join([]string{r.RuleType().String(), r.Payload(), r.Adapter()}, ","))
	}
	return c
}

func read(file string, home string) report {
	r := report{File: file, TopLevelKeys: []string{}, Listeners: []map[string]any{}, Proxies: []proxy{},
		ProxyGroups: []proxy{}, Rules: []string{}, OddKeys: []string{}}
	text, err := os.ReadFile(file)
	if err != nil {
		r.Error = err.Error()
		return r
	}
	keys, err := topLevelKeys(text)
	if err != nil {
		r.Error, r.SyntaxError = err.Error(), true
		return r
	}
	r.TopLevelKeys = keys
	var doc yaml.Node
	if yaml.Unmarshal(text, &doc) == nil {
		oddKeys(&doc, "", &r.OddKeys)
	}
	raw, err := config.UnmarshalRawConfig(text)
	if err != nil {
		r.Error = err.Error()
		return r
	}
	r.Port, r.SocksPort, r.RedirPort, r.TProxyPort = raw.Port, raw.SocksPort, raw.RedirPort, raw.TProxyPort
	r.MixedPort, r.AllowLan, r.BindAddress = raw.MixedPort, raw.AllowLan, raw.BindAddress
	r.ExternalController, r.ExternalControllerTLS = raw.ExternalController, raw.ExternalControllerTLS
	r.ExternalControllerUnix, r.ExternalControllerPipe = raw.ExternalControllerUnix, raw.ExternalControllerPipe
	r.ExternalDohServer = raw.ExternalDohServer
	r.DNSEnable, r.DNSListen = raw.DNS.Enable, raw.DNS.Listen
	r.TunEnable = raw.Tun.Enable
	r.TuicServerEnable, r.TuicServerListen = raw.TuicServer.Enable, raw.TuicServer.Listen
	if raw.Listeners != nil {
		r.Listeners = raw.Listeners
	}
	r.Tunnels = len(raw.Tunnels)
	r.Proxies = entries(raw.Proxy, true)
	r.ProxyGroups = entries(raw.ProxyGroup, false)
	if raw.Rule != nil {
		r.Rules = raw.Rule
	}
	if home != "" {
		r.Core = parseCore(raw)
	}
	return r
}

// The error the core gives for a subscription's copied parts alone, with
// the builder's own settings in place of the rest ("" when it takes them).
// What the builder rightly leaves out of what it copies is left out here
// too: the subscription's own "GLOBAL" groups, `dns.listen`, and the
// subscription's rules where runtime.yaml does not end with them (global
// mode, where the builder writes a list of its own).
// When the core's reader cannot read the subscription at all (libfyaml,
// our reader, takes some text that it refuses), the copied parts are taken
// from the runtime.yaml instead, less the "GLOBAL" group the builder adds.
// So they are when it reads the subscription but finds values of another
// type in its copied parts than the core's structures take: the two
// readers disagree on the subscription's text itself (in a flow sequence
// "?a b" is a text to libfyaml and a one-key mapping to the core's reader),
// and the core's reading of it says nothing about what the builder wrote.
func referenceError(runtime, subscription string, home string) string {
	e := copiedPartsError(runtime, subscription, home, false)
	if strings.Contains(e, "expected type '") && strings.Contains(e, "got unconvertible type '") {
		return copiedPartsError(runtime, subscription, home, true)
	}
	return e
}

func copiedPartsError(runtime, subscription string, home string, fromRuntime bool) string {
	var doc yaml.Node
	// In global mode the builder writes "mode: rule" with a rule list of
	// its own that does not end with the subscription's rules.
	var builtRules []string
	if text, err := os.ReadFile(runtime); err == nil {
		var built struct {
			Rules []string `yaml:"rules"`
		}
		if yaml.Unmarshal(text, &built) == nil {
			builtRules = built.Rules
		}
	}
	ownRules := func(rules *yaml.Node) bool {
		var listed []string
		if rules.Decode(&listed) != nil {
			// Not a list of texts: runtime.yaml holds it only if its own
			// rules do not read as texts either.
			return builtRules == nil
		}
		if len(listed) > len(builtRules) {
			return true
		}
		tail := builtRules[len(builtRules)-len(listed):]
		for i := range listed {
			if listed[i] != tail[i] {
				return false
			}
		}
		return true
	}
	if text, err := os.ReadFile(subscription); err != nil {
		return err.Error()
	} else if fromRuntime || yaml.Unmarshal(text, &doc) != nil {
		fromRuntime = true
		doc = yaml.Node{}
		text, err = os.ReadFile(runtime)
		if err != nil {
			return err.Error()
		}
		if err := yaml.Unmarshal(text, &doc); err != nil {
			return err.Error()
		}
	}
	kept := &yaml.Node{Kind: yaml.MappingNode, Tag: "!!map"}
	if len(doc.Content) > 0 && doc.Content[0].Kind == yaml.MappingNode {
		top := doc.Content[0]
		for i := 0; i+1 < len(top.Content); i += 2 {
			var key string
			if top.Content[i].Decode(&key) != nil || !copiedKeys[key] {
				continue
			}
			value := top.Content[i+1]
			if fromRuntime && key == "proxy-groups" && value.Kind == yaml.SequenceNode && len(value.Content) > 0 {
				groups := *value
				groups.Content = groups.Content[:len(groups.Content)-1]
				value = &groups
			} else if !fromRuntime {
				switch {
				case key == "rules" && !ownRules(value):
					continue
				case key == "proxy-groups" && value.Kind == yaml.SequenceNode:
					groups := *value
					groups.Content = nil
					for _, group := range value.Content {
						var named struct {
							Name string `yaml:"name"`
						}
						if group.Decode(&named) == nil && named.Name == "GLOBAL" {
							continue
						}
						groups.Content = append(groups.Content, group)
					}
					value = &groups
				case key == "dns" && value.Kind == yaml.MappingNode:
					dns := *value
					dns.Content = nil
					for j := 0; j+1 < len(value.Content); j += 2 {
						var name string
						if value.Content[j].Decode(&name) == nil && name == "listen" {
							continue
						}
						dns.Content = append(dns.Content, value.Content[j], value.Content[j+1])
					}
					value = &dns
				}
			}
			kept.Content = append(kept.Content, top.Content[i], value)
		}
	}
	raw := config.DefaultRawConfig()
	if err := kept.Decode(raw); err != nil {
		return err.Error()
	}
	raw.AllowLan, raw.BindAddress, raw.LogLevel = false, "127.0.0.1", log.SILENT
	if home == "" {
		return ""
	}
	return parseCore(raw).Error
}

func main() {
	home := flag.String("home", "", "run the core's configuration step with this home folder")
	reference := flag.Bool("reference", false, "files come in pairs: a runtime.yaml, then its subscription")
	flag.Parse()
	if flag.NArg() == 0 || (*reference && flag.NArg()%2 != 0) {
		fmt.Fprintln(os.Stderr, "usage: core-oracle [-home DIR] FILE... | [-home DIR] -reference RUNTIME SUBSCRIPTION...")
		os.Exit(2)
	}
	log.SetLevel(log.SILENT)
	if *home != "" {
		C.SetHomeDir(*home)
	}
	out := bufio.NewWriter(os.Stdout)
	enc := json.NewEncoder(out)
	enc.SetEscapeHTML(false)
	files := flag.Args()
	step := 1
	if *reference {
		step = 2
	}
	for i := 0; i < len(files); i += step {
		r := read(files[i], *home)
		if *reference {
			e := referenceError(files[i], files[i+1], *home)
			r.ReferenceError = &e
		}
		if err := enc.Encode(r); err != nil {
			fmt.Fprintln(os.Stderr, "core-oracle:", err)
			os.Exit(2)
		}
	}
	if err := out.Flush(); err != nil {
		fmt.Fprintln(os.Stderr, "core-oracle:", err)
		os.Exit(2)
	}
}
