printf 'Content-Type: text/plain\r\n\r\nsin primera linea'
