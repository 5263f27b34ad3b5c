// A circular doubly linked list of byte buffers. The list head is a node without a buffer
// (initialise it with fnr_buf_list_init); every other node owns its buffer.
#pragma once

#include "quic/common/byte_buf.h"

struct fnr_buf_list_node_t {
    fnr_buf_list_node_t *prev;
    fnr_buf_list_node_t *next;
    fnr_byte_buf_t *buf; // owned by the node; NULL in the head
};

using fnr_buf_list_t = fnr_buf_list_node_t;

// fnr_buf_list_init: makes head an empty list.
void fnr_buf_list_init(fnr_buf_list_t *head);

// fnr_buf_list_empty: true when the list holds no node.
[[nodiscard]] bool fnr_buf_list_empty(const fnr_buf_list_t *head);

// fnr_buf_list_node_create: a node holding buf, linked to itself. Returns NULL when out of memory
// (buf then stays the caller's).
[[nodiscard]] fnr_buf_list_node_t *fnr_buf_list_node_create(fnr_byte_buf_t *buf);

// fnr_buf_list_append: puts buf in a new node at the end of the list; the node then owns it.
// Returns -1 when out of memory (buf then stays the caller's).
[[nodiscard]] int fnr_buf_list_append(fnr_buf_list_t *head, fnr_byte_buf_t *buf);

// fnr_buf_list_link_tail: puts an unlinked node (buffer and all) at the end of the list.
void fnr_buf_list_link_tail(fnr_buf_list_t *head, fnr_buf_list_node_t *node);

// fnr_buf_list_unlink: takes the node out of its list; it keeps its buffer and links to itself.
void fnr_buf_list_unlink(fnr_buf_list_node_t *node);

// fnr_buf_list_node_free: unlinks the node and frees it with its buffer (block included).
void fnr_buf_list_node_free(fnr_buf_list_node_t *node);

// fnr_buf_list_free: frees every node of the list with its buffer; the head stays, empty.
void fnr_buf_list_free(fnr_buf_list_t *head);
