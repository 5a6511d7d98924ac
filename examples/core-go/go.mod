module example.com/vesk-core

go 1.19
