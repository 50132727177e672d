#!/bin/sh
# 100 KB of body in 50 separate writes of 2048 bytes.
printf 'Content-Type: text/plain\r\n\r\n'
linea=$(printf '%2047s' '' | tr ' ' 'k')
i=0
while [ $i -lt 50 ]; do
  echo "$linea"
  i=$((i + 1))
done
