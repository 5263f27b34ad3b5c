/*
 * Keeps byte buffers in a circular list whose head is a sentinel, so linking and unlinking need no
 * end or null cases.
 */
#include "quic/common/buf_list.h"

#include <cstdlib>

void fnr_buf_list_init(fnr_buf_list_t *head)
{
    head->prev = head;
    head->next = head;
    head->buf = nullptr;
}

bool fnr_buf_list_empty(const fnr_buf_list_t *head)
{
    return head->next == head;
}

fnr_buf_list_node_t *fnr_buf_list_node_create(fnr_byte_buf_t *buf)
{
    auto *node = static_cast<fnr_buf_list_node_t *>(std::malloc(sizeof(fnr_buf_list_node_t)));
    if (node == nullptr) {
        return nullptr;
    }
    node->prev = node;
    node->next = node;
    node->buf = buf;
    return node;
}

int fnr_buf_list_append(fnr_buf_list_t *head, fnr_byte_buf_t *buf)
{
    fnr_buf_list_node_t *node = fnr_buf_list_node_create(buf);
    if (node == nullptr) {
        return -1;
    }
    fnr_buf_list_link_tail(head, node);
    return 0;
}

void fnr_buf_list_link_tail(fnr_buf_list_t *head, fnr_buf_list_node_t *node)
{
    // The old tail is reached through head->prev, so head->prev must be overwritten last; in an
    // empty list it is head itself.
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}

void fnr_buf_list_unlink(fnr_buf_list_node_t *node)
{
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // The self-links make a second unlink harmless, which lets fnr_buf_list_node_free take a node
    // that is already out of its list.
    node->prev = node->next = node;
}

void fnr_buf_list_node_free(fnr_buf_list_node_t *node)
{
    fnr_buf_list_unlink(node);
    fnr_byte_buf_free(node->buf);
    std::free(node);
}

void fnr_buf_list_free(fnr_buf_list_t *head)
{
    while (head->next != head) {
        fnr_buf_list_node_free(head->next);
    }
}
