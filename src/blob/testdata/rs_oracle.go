// An independent Reed-Solomon encoder for the tests: reads k data shards of
// equal length from stdin and writes the m parity shards that
// github.com/klauspost/reedsolomon's New(k, m) computes.
//
//	rs_oracle K M SHARD_LEN < data > parity
package main

import (
	"bufio"
	"io"
	"os"
	"strconv"

	"github.com/klauspost/reedsolomon"
)

func main() {
	k, _ := strconv.Atoi(os.Args[1])
	m, _ := strconv.Atoi(os.Args[2])
	n, _ := strconv.Atoi(os.Args[3])
	enc, err := reedsolomon.New(k, m)
	if err != nil {
		panic(err)
	}
	shards := make([][]byte, k+m)
	in := bufio.NewReader(os.Stdin)
	for i := range shards {
		shards[i] = make([]byte, n)
		if i < k {
			if _, err := io.ReadFull(in, shards[i]); err != nil {
				panic(err)
			}
		}
	}
	if err := enc.Encode(shards); err != nil {
		panic(err)
	}
	out := bufio.NewWriter(os.Stdout)
	for _, s := range shards[k:] {
		out.Write(s)
	}
	out.Flush()
}
