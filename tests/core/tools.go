//go:build tools

// Keeps the core's main package, which nothing here may import, in go.sum.
package core

import _ "github.com/metacubex/mihomo"
